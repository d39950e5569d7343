/*
 * Runs the worker's loop on one detached thread. run_forever keeps calling run_one, which handles
 * at most one command or timer tick, and sleeps only when nothing was ready. Commands go through
 * dispatch to the handlers, ticks go straight to periodic_sync and fetch_price, and they all share
 * ctx_. As they run one after another on that thread, a long handler delays everything behind it.
 */
#include "node_manager/node_worker.hpp"

#include "node_manager/handlers.hpp"
#include "node_manager/price_feed.hpp"

#include <algorithm>
#include <thread>
#include <type_traits>
#include <variant>

namespace korvalt {
// The timers read the clock out of ctx_, so ctx_ must stay declared before them in the class:
// members are initialised in declaration order, not in the order of this list.
NodeWorker::NodeWorker(WorkerSetup setup)
    : commands_(std::move(setup.commands)),
      ctx_(std::move(setup.events), std::move(setup.wake), std::move(setup.data_dir), std::move(setup.launcher),
           PriceFeed(std::move(setup.price_url)), std::move(setup.clock)),
      refresh_timer_(ctx_.clock().now(), REFRESH_PERIOD),
      price_timer_(ctx_.clock().now(), PRICE_PERIOD),
      random_(std::random_device{}()) {}

WorkerClock::TimePoint NodeWorker::next_tick() const {
    return std::min(refresh_timer_.next_tick(), price_timer_.next_tick());
}

bool NodeWorker::run_one() {
    // No source has priority: a busy command queue must not starve the timers, nor the reverse.
    constexpr unsigned SOURCES = 3;
    // Starting at 2, for example, the loop examines the price timer, then the commands, then the
    // refresh timer.
    const unsigned first = static_cast<unsigned>(random_() % SOURCES);
    for (unsigned i = 0; i < SOURCES; ++i) {
        const auto now = ctx_.clock().now();
        switch ((first + i) % SOURCES) {
            case 0:
                if (auto command = commands_.try_receive()) {
                    dispatch(std::move(*command));
                    return true;
                }
                break;
            case 1:
                if (refresh_timer_.due(now)) {
                    // The tick is taken before the work, so the schedule does not depend on how it
                    // ends. With ticks at 30, 60 and 90 s, a sync from 30 to 70 s leaves the 60 s
                    // tick due at once; firing it at 70 s sets the next to 90 s.
                    refresh_timer_.fire(now);
                    periodic_sync(ctx_);
                    return true;
                }
                break;
            case 2:
                if (price_timer_.due(now)) {
                    price_timer_.fire(now);
                    fetch_price(ctx_);
                    return true;
                }
                break;
        }
    }
    return false;
}

void NodeWorker::run_forever() {
    for (;;) {
        // After any handled source the loop looks again without sleeping, so waiting commands are
        // drained first.
        if (!run_one()) commands_.wait_until(next_tick());
    }
}

// Checks whether a node is held before a handler runs. Start is refused when there is one, Stop is
// let through either way, and the other commands need one, because their handlers use ctx_.node()
// without asking.
void NodeWorker::dispatch(NodeCommand command) {
    using C = NodeCommand;
    std::visit(
        [this](auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, C::Start>) {
                if (ctx_.has_node()) return ctx_.send_error(std::string(TEXT_NODE_ALREADY_RUNNING));
                handle_start(ctx_, c);
            } else if constexpr (std::is_same_v<T, C::Stop>) {
                handle_stop(ctx_);
            } else {
                if (!ctx_.has_node()) return ctx_.send_error(std::string(TEXT_NODE_NOT_RUNNING));
                if constexpr (std::is_same_v<T, C::Sync>) handle_sync(ctx_);
                if constexpr (std::is_same_v<T, C::OpenChannel>) handle_open_channel(ctx_, c);
                if constexpr (std::is_same_v<T, C::CloseChannel>) handle_close_channel(ctx_, c);
                if constexpr (std::is_same_v<T, C::PayInvoice>) handle_pay_invoice(ctx_, c);
                if constexpr (std::is_same_v<T, C::CreateInvoice>) handle_create_invoice(ctx_, c);
                if constexpr (std::is_same_v<T, C::SendOnchain>) handle_send_onchain(ctx_, c);
                if constexpr (std::is_same_v<T, C::NewAddress>) handle_new_address(ctx_);
            }
        },
        command.value);
}

void start_node_worker(WorkerSetup setup) {
    // Done on the calling thread, before the worker exists, because libcurl's global set-up is
    // best finished before other threads start using it.
    init_http_once();
    // The worker builds its state on its own thread and is never joined: it ends with the process.
    std::thread([setup = std::move(setup)]() mutable {
        NodeWorker worker(std::move(setup));
        worker.run_forever();
    }).detach();
}

}  // namespace korvalt
