// An unbounded first-in-first-out queue between two threads (mutex + condition variable).
// Sending never blocks; the receiving end can drain without waiting or wait with a deadline.
// When every sending end is gone the queue is closed: a drain ends as if it were empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvalt {

namespace detail {

template <class T>
struct QueueState {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<T> items;
    std::size_t senders = 1;
    bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class QueueReceiver;

//! The sending end. Copies share the queue; the queue closes when the last copy is gone.
template <class T>
class QueueSender {
public:
    QueueSender() = default;
    QueueSender(const QueueSender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    QueueSender(QueueSender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    QueueSender& operator=(QueueSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~QueueSender() { release(); }

    //! Appends an item. False (item dropped) when the receiving end is gone.
    bool send(T item) const {
        if (!state_) return false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            state_->items.push_back(std::move(item));
        }
        state_->arrived.notify_one();
        return true;
    }

private:
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue();

    explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

    void release() noexcept {
        if (!state_) return;
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->arrived.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

//! The receiving end (one owner). Dropping it makes every later send fail.
template <class T>
class QueueReceiver {
public:
    QueueReceiver() = default;
    QueueReceiver(const QueueReceiver&) = delete;
    QueueReceiver& operator=(const QueueReceiver&) = delete;
    QueueReceiver(QueueReceiver&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    QueueReceiver& operator=(QueueReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::exchange(other.state_, nullptr);
        }
        return *this;
    }
    ~QueueReceiver() { release(); }

    //! The oldest item, or nothing when the queue is empty or closed. Never waits.
    std::optional<T> try_receive() {
        if (!state_) return std::nullopt;
        std::lock_guard lock(state_->mutex);
        if (state_->items.empty()) return std::nullopt;
        T item = std::move(state_->items.front());
        state_->items.pop_front();
        return item;
    }

    //! Whether an item is waiting.
    bool ready() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return !state_->items.empty();
    }

    //! Whether every sending end is gone and nothing is left to take.
    bool closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0 && state_->items.empty();
    }

    //! Blocks until an item is waiting, the queue is closed, or the deadline passes.
    //! A closed queue does not wake the caller early: it just sleeps to the deadline.
    template <class Clock, class Duration>
    void wait_until(std::chrono::time_point<Clock, Duration> deadline) {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        state_->arrived.wait_until(lock, deadline, [this] { return !state_->items.empty(); });
    }

private:
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue();

    explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

    void release() noexcept {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->items.clear();
        }
        state_.reset();
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

//! A new empty queue: its one sending end and its receiving end.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
    auto state = std::make_shared<detail::QueueState<T>>();
    return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace korvalt
