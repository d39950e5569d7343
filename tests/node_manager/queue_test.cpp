/*
 * Pins down the contract of the sender and receiver pair from make_queue: order, closing at either
 * end, and waking a waiting receiver. A queue counts as closed for the receiver once no sender is
 * left and nothing is waiting to be read.
 */
#include "node_manager/protocol.hpp"
#include "node_manager/queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace korvalt {
namespace {

using namespace std::chrono_literals;

TEST(Queue, KeepsOrderAndDrainsWithoutWaiting) {
    auto [tx, rx] = make_queue<int>();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(tx.send(i));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rx.try_receive(), i);
    EXPECT_EQ(rx.try_receive(), std::nullopt);
    EXPECT_FALSE(rx.closed());
}

TEST(Queue, ClosesWhenTheLastSenderGoesButKeepsWhatWasSent) {
    auto [tx, rx] = make_queue<int>();
    {
        QueueSender<int> copy = tx;
        EXPECT_TRUE(copy.send(7));
        // Assigning an empty sender releases the original handle, leaving the copy as the last
        // one.
        tx = QueueSender<int>{};
        EXPECT_FALSE(rx.closed());  // the copy is still alive
    }
    EXPECT_FALSE(rx.closed());  // the 7 is still waiting
    EXPECT_EQ(rx.try_receive(), 7);
    EXPECT_TRUE(rx.closed());
    EXPECT_EQ(rx.try_receive(), std::nullopt);
    rx.wait_until(std::chrono::steady_clock::now() + 1ms);  // a closed queue does not hang
}

TEST(Queue, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = make_queue<int>();
    { auto gone = std::move(rx); }
    // The receiver was moved into a local and destroyed with it, so a send has nowhere to go and
    // reports false.
    EXPECT_FALSE(tx.send(1));
}

TEST(Queue, WaitWakesWhenAnotherThreadSends) {
    auto [tx, rx] = make_queue<NodeCommand>();
    std::jthread sender([tx = std::move(tx)] {
        std::this_thread::sleep_for(20ms);
        tx.send(NodeCommand::Sync{});
    });
    auto start = std::chrono::steady_clock::now();
    rx.wait_until(start + 10s);
    // The 5 s bound sits far from both the 20 ms send and the 10 s deadline, so a slow machine
    // passes but a missed wake-up fails.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    auto command = rx.try_receive();
    ASSERT_TRUE(command.has_value());
    EXPECT_TRUE(command->holds<NodeCommand::Sync>());
}

}  // namespace
}  // namespace korvalt
