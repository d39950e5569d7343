// A force close whose last blocks leave the chain: the block with Alice's sweep, or the block
// with the commitment itself. The blocks that go are chosen so that the sweep cannot come back
// to the mempool by itself (its lock is no longer met): the node must notice, take the claim back
// and send the same sweep again once it may. The channel still finishes on both sides, and every
// output comes back once.
#include "force_closed_pair.hpp"

namespace ln {
namespace {

using test::Json;

class ForceCloseReorgs : public test::ForceClosedPair {
protected:
    //! The closing as the node's channel list describes it ("" once the channel is gone).
    std::string closing_of(test::DrivenLnNode& n) {
        const Json list = n.channels();
        if (list.empty() || !list[0].at("closing").is_string()) return "";
        return list[0].at("closing");
    }
    bool closing_says(test::DrivenLnNode& n, const std::string& what) {
        return closing_of(n).find(what) != std::string::npos;
    }
    //! Takes the block at `height` and all after it off the chain.
    void invalidate_from(std::uint32_t height) {
        chain.invalidate(chain.get("/block-height/" + std::to_string(height)));
    }
};

TEST_F(ForceCloseReorgs, ASweepWhoseBlockLeavesTheChainIsSentAgain) {
    ASSERT_NO_FATAL_FAILURE(open_channel());
    force_close();
    ASSERT_TRUE(eventually_alive([&] { return !commitment_txid().empty(); }));
    chain.mine(1);
    ASSERT_TRUE(eventually_alive([&] { return outputs_taken() == 1; })) << bob.log_tail();
    chain.mine(test::TO_SELF_DELAY - 1);
    const std::string commitment = commitment_txid();
    const std::uint32_t alice_vout = output_of_alice().vout;
    ASSERT_TRUE(eventually_alive([&] { return !spender_of(commitment, alice_vout).empty(); })) << alice.log_tail();
    const std::string sweep = spender_of(commitment, alice_vout);
    const std::uint32_t sweep_height = chain.mine(1);
    ASSERT_TRUE(confirmed(sweep));
    ASSERT_TRUE(eventually_alive([&] { return closing_says(alice, "more confirmations"); })) << closing_of(alice);

    // The sweep's block and the one before it go: the sweep's delay is one block short again.
    invalidate_from(sweep_height - 1);
    EXPECT_EQ(spender_of(commitment, alice_vout), "") << "the sweep came back to the mempool by itself";
    EXPECT_TRUE(eventually_alive([&] { return closing_says(alice, "waits to confirm"); }))
        << "alice did not take the claim back: " << closing_of(alice);

    // A block of the new branch meets the delay again: the same sweep goes out, nothing new.
    chain.mine(1);
    EXPECT_TRUE(eventually_alive([&] { return spender_of(commitment, alice_vout) == sweep; }))
        << "the sweep was not sent again: " << spender_of(commitment, alice_vout) << alice.log_tail();
    ASSERT_NO_FATAL_FAILURE(finish());
    expect_each_output_back_once("reorg of the sweep's block");
}

TEST_F(ForceCloseReorgs, ACommitmentWhoseBlockLeavesTheChainIsFollowedAndItsSweepsSentAgain) {
    ASSERT_NO_FATAL_FAILURE(open_channel());
    force_close();
    ASSERT_TRUE(eventually_alive([&] { return !commitment_txid().empty(); }));
    const std::string commitment = commitment_txid();
    const std::uint32_t commitment_height = chain.mine(1);
    const std::uint32_t bob_vout = output_of_bob().vout;
    ASSERT_TRUE(eventually_alive([&] { return !spender_of(commitment, bob_vout).empty(); })) << bob.log_tail();
    const std::string bob_sweep = spender_of(commitment, bob_vout);
    chain.mine(1);
    ASSERT_TRUE(confirmed(bob_sweep));
    ASSERT_TRUE(eventually_alive([&] { return closing_says(bob, "more confirmations"); })) << closing_of(bob);

    // The commitment's block goes, and the sweep's after it. The commitment returns to the
    // mempool; Bob's sweep, which may only follow a confirmed commitment, does not.
    invalidate_from(commitment_height);
    EXPECT_FALSE(confirmed(commitment));
    EXPECT_EQ(commitment_txid(), commitment);
    EXPECT_EQ(spender_of(commitment, bob_vout), "") << "the sweep came back to the mempool by itself";
    EXPECT_TRUE(eventually_alive([&] {
        return closing_says(alice, "waits in the mempool") && closing_says(bob, "waits in the mempool");
    })) << "alice: " << closing_of(alice) << "; bob: " << closing_of(bob);

    // The commitment confirms again on the new branch; Bob sends the same sweep again and Alice
    // counts her delay from the new block.
    chain.mine(1);
    EXPECT_TRUE(eventually_alive([&] { return spender_of(commitment, bob_vout) == bob_sweep; }))
        << "bob's sweep was not sent again" << bob.log_tail();
    EXPECT_TRUE(eventually_alive([&] { return closing_says(alice, "can be taken in 143 blocks"); }))
        << closing_of(alice);
    chain.mine(test::TO_SELF_DELAY - 1);
    ASSERT_TRUE(eventually_alive([&] { return outputs_taken() == 2; })) << alice.log_tail();
    ASSERT_NO_FATAL_FAILURE(finish());
    expect_each_output_back_once("reorg of the commitment's block");
}

}  // namespace
}  // namespace ln
