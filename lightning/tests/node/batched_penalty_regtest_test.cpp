// A cheater that broadcasts a revoked anchor commitment holding several HTLCs and takes all of
// their outputs at once, in one transaction that also spends a coin of its own and pays itself
// change (the other side's SIGHASH_SINGLE|ANYONECANPAY signatures allow it). It does so while
// the honest node is away, so the batch confirms before any penalty of the HTLC outputs could:
// the honest node must find every second-stage output the batch pays the revoked script and take
// each one, with the commitment's other outputs, leaving the cheater nothing of the channel. Once
// the channel is finished, what the honest node kept of the revoked commitments is gone. Back late,
// when the batch is already deep, the node must still read it and take its outputs.
#include "batching_cheater.hpp"
#include "driven_lnnode.hpp"

#include "../peer/eventually.hpp"

#include <cstdio>
#include <optional>

namespace ln {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint64_t FUNDS = 1'000'000;
constexpr std::uint64_t CAPACITY = 400'000;
constexpr std::uint64_t PUSH_SAT = 50'000;
constexpr std::array<std::uint64_t, 3> HTLC_SATS = {21'000, 32'000, 43'000};
constexpr std::uint64_t ANCHOR_SATS = 330;
constexpr std::uint64_t CHEATERS_COIN = 100'000;
constexpr std::uint64_t BATCH_FEE = 6'000;

Json chain_json(test::RegtestChain& chain, const std::string& path) { return Json::parse(chain.get(path)); }

//! The transaction spending the output, or "".
std::string spender_of(test::RegtestChain& chain, const std::string& txid, std::uint32_t vout) {
    const Json spend = chain_json(chain, "/tx/" + txid + "/outspend/" + std::to_string(vout));
    return spend.value("spent", false) ? spend.at("txid").get<std::string>() : "";
}

class BatchedPenalty : public ::testing::Test {
protected:
    //! Everything up to the batch confirmed, with Alice away.
    void cheat() {
        // Bob, the payee, ends right after storing the second commitment Alice signs for him while
        // the payments go in: the one with all three HTLCs (the copy the cheater starts from).
        alice.start();
        bob.start("after-store:133#2");
        chain.send(alice.must("new_address").at("address"), FUNDS);
        chain.mine(1);
        alice.must("sync");
        ASSERT_FALSE(alice.must("open_channel " + bob.uri() + " " + std::to_string(CAPACITY) + " " +
                                std::to_string(PUSH_SAT * 1000))
                         .contains("error"));
        ASSERT_TRUE(test::eventually([&] { return test::only_channel(alice).contains("funding_txid"); }, 30s));
        chain.mine(3);
        ASSERT_TRUE(test::eventually([&] { return test::channel_usable(alice) && test::channel_usable(bob); }, 30s))
            << alice.log_tail() << bob.log_tail();
        user_channel_id = test::only_channel(alice).at("user_channel_id");
        alice_before = alice.onchain();

        // Alice pays Bob three times while Bob is stalled: the three HTLCs reach his commitment together.
        std::vector<std::string> invoices;
        for (const auto sats : HTLC_SATS)
            invoices.push_back(bob.must("invoice " + std::to_string(sats * 1000) + " part 3600").at("invoice"));
        bob.freeze(true);
        for (const auto& invoice : invoices) ASSERT_FALSE(alice.must("pay " + invoice).contains("error"));
        bob.freeze(false);
        ASSERT_TRUE(test::eventually([&] { return !bob.alive(); }, 30s))
            << "bob did not stop at his revocation" << alice.log_tail() << bob.log_tail();
        test::TempFolder old_store;
        std::filesystem::copy(bob.store_dir(), old_store.path(),
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
        bob.start();

        // The payments complete; Bob's copy now holds a revoked commitment.
        std::map<crypto::Bytes32, crypto::Bytes32> preimages;
        ASSERT_TRUE(test::eventually(
            [&] {
                preimages.clear();
                for (const Json& p : alice.must("payments").value("payments", Json::array())) {
                    if (p.at("kind") != "bolt11" || p.at("status") != "succeeded") continue;
                    crypto::Bytes32 preimage;
                    const auto bytes = hex::decode(p.at("preimage").get<std::string>()).value();
                    std::copy(bytes.begin(), bytes.end(), preimage.begin());
                    preimages[crypto::sha256(preimage)] = preimage;
                }
                return preimages.size() == HTLC_SATS.size();
            },
            40s))
            << alice.log_tail() << bob.log_tail();
        bob_channel_msat = (PUSH_SAT + HTLC_SATS[0] + HTLC_SATS[1] + HTLC_SATS[2]) * 1000;
        ASSERT_TRUE(test::eventually([&] { return test::only_channel(bob).value("balance_msat", 0ull) == bob_channel_msat; }, 30s))
            << bob.log_tail();
        alice_channel_msat = test::only_channel(alice).at("balance_msat");

        cheater.emplace(old_store.path(), bob.mnemonic());
        ASSERT_EQ(cheater->state().local.htlcs.size(), HTLC_SATS.size())
            << "the copy does not hold the three HTLCs" << alice.log_tail() << bob.log_tail();
        const auto coin = test::fund_cheater(chain, crypto::PrivateKey::from_bytes(std::vector<std::uint8_t>(32, 0x5c)).value(),
                                             CHEATERS_COIN);

        // With Alice away, Bob broadcasts the old commitment and, a block later, the batch.
        alice.stop();
        bob.stop();
        ASSERT_TRUE(revoked_htlcs_kept()) << "alice kept no HTLCs of the commitment bob revoked";
        commitment = cheater->commitment();
        commitment_txid = test::broadcast_raw(chain.url(), commitment);
        chain.mine(1);
        batch = cheater->batched_htlc_success(preimages, coin, BATCH_FEE);
        ASSERT_EQ(batch.inputs.size(), HTLC_SATS.size() + 1);
        batch_txid = test::broadcast_raw(chain.url(), batch);
        chain.mine(1);
        ASSERT_TRUE(chain_json(chain, "/tx/" + batch_txid + "/status").value("confirmed", false));
    }

    //! What Alice kept of the HTLCs of the commitment Bob revoked (Alice stopped).
    bool revoked_htlcs_kept() {
        auto store = store::NodeStore::open(alice.store_dir()).value();
        return store.revoked_commitment_htlcs(hex::decode(user_channel_id).value(), cheater->state().local.number)
            .value()
            .has_value();
    }

    //! Every output of the batch paying the revoked script was taken.
    bool second_stages_taken() {
        for (std::uint32_t i = 0; i < HTLC_SATS.size(); ++i)
            if (spender_of(chain, batch_txid, i).empty()) return false;
        return true;
    }

    test::RegtestChain chain;
    test::DrivenLnNode alice{chain, "alice"};
    test::DrivenLnNode bob{chain, "bob"};
    std::string user_channel_id;
    std::uint64_t alice_before = 0;
    std::uint64_t alice_channel_msat = 0;
    std::uint64_t bob_channel_msat = 0;
    std::optional<test::BatchingCheater> cheater;
    bitcoin::Transaction commitment;
    std::string commitment_txid;
    bitcoin::Transaction batch;
    std::string batch_txid;
};

TEST_F(BatchedPenalty, EverySecondStageOutputOfABatchedHtlcSpendIsTaken) {
    ASSERT_NO_FATAL_FAILURE(cheat());
    // Alice comes back to a revoked commitment whose HTLC outputs are gone to the batch.
    alice.start();
    ASSERT_TRUE(test::eventually([&] { return second_stages_taken(); }, 40s))
        << "not every second-stage output of the batch was taken" << alice.log_tail();
    // The cheater's change is its own.
    EXPECT_TRUE(spender_of(chain, batch_txid, HTLC_SATS.size()).empty());
    chain.mine(1);
    ASSERT_TRUE(test::eventually(
        [&] {
            const Json c = chain_json(chain, "/tx/" + commitment_txid);
            for (std::uint32_t i = 0; i < c.at("vout").size(); ++i)
                if (c.at("vout")[i].at("value") != ANCHOR_SATS && spender_of(chain, commitment_txid, i).empty())
                    return false;
            return true;
        },
        40s))
        << "an output of the revoked commitment was left" << alice.log_tail();
    chain.mine(6);
    ASSERT_TRUE(test::eventually([&] { return alice.channels().empty(); }, 40s)) << alice.log_tail();

    // What came back, output by output: every penalty pays Alice's wallet alone.
    const Json commitment_json = chain_json(chain, "/tx/" + commitment_txid);
    const std::uint64_t commitment_fee = commitment_json.at("fee");
    std::uint64_t penalty_fees = 0;
    std::uint64_t taken = 0;
    const auto add_penalty = [&](const std::string& parent, std::uint32_t vout) {
        const Json sweep = chain_json(chain, "/tx/" + spender_of(chain, parent, vout));
        EXPECT_EQ(sweep.at("vin").size(), 1u);
        EXPECT_EQ(sweep.at("vout").size(), 1u);
        penalty_fees += sweep.at("fee").get<std::uint64_t>();
        taken += sweep.at("vout")[0].at("value").get<std::uint64_t>();
    };
    std::uint64_t second_stage_sats = 0;
    for (std::uint32_t i = 0; i < HTLC_SATS.size(); ++i) {
        second_stage_sats += batch.outputs[i].value;
        add_penalty(batch_txid, i);
    }
    std::uint64_t commitment_sats = 0;
    for (std::uint32_t i = 0; i < commitment.outputs.size(); ++i) {
        if (commitment.outputs[i].value == ANCHOR_SATS) continue;
        commitment_sats += commitment.outputs[i].value;
        const std::string spender = spender_of(chain, commitment_txid, i);
        if (spender != batch_txid) add_penalty(commitment_txid, i);
    }
    const std::uint64_t alice_after = alice.onchain();
    std::printf("batched penalty: alice had %llu msat in the channel and bob %llu msat; bob broadcast the state with "
                "three HTLCs (21000, 32000, 43000 sat) and took them in one batch\n"
                "  the revoked commitment paid %llu sat (fee %llu sat, anchors aside); the batch paid bob's fee of %llu "
                "sat from his own coin and %llu sat to the revoked script\n"
                "  alice's penalties paid %llu sat in fees; alice got %llu sat back; bob got nothing of the channel "
                "(his change of %llu sat is his own coin)\n",
                static_cast<unsigned long long>(alice_channel_msat), static_cast<unsigned long long>(bob_channel_msat),
                static_cast<unsigned long long>(commitment_sats), static_cast<unsigned long long>(commitment_fee),
                static_cast<unsigned long long>(BATCH_FEE), static_cast<unsigned long long>(second_stage_sats),
                static_cast<unsigned long long>(penalty_fees), static_cast<unsigned long long>(alice_after - alice_before),
                static_cast<unsigned long long>(batch.outputs.back().value));
    // Each HTLC output went whole to the batch (anchors: no fee of its own), and from there to Alice.
    EXPECT_EQ(second_stage_sats, HTLC_SATS[0] + HTLC_SATS[1] + HTLC_SATS[2]);
    EXPECT_EQ(batch.outputs.back().value, CHEATERS_COIN - BATCH_FEE);
    EXPECT_EQ(alice_after - alice_before, taken);
    EXPECT_EQ(taken + penalty_fees, commitment_sats);
    EXPECT_EQ(commitment_sats + commitment_fee + 2 * ANCHOR_SATS, CAPACITY);
    EXPECT_LT(penalty_fees, 20'000u);

    // Once no reorganisation could undo the close, the channel is let go and takes the revoked
    // commitments' HTLCs kept for the penalty with it.
    chain.mine(100);
    ASSERT_TRUE(test::eventually([&] { return alice.log_tail().find("no longer watched") != std::string::npos; }, 40s))
        << alice.log_tail();
    alice.stop();
    EXPECT_FALSE(revoked_htlcs_kept());
}

TEST_F(BatchedPenalty, ABatchAlreadyDeepWhenFirstSeenIsStillTaken) {
    ASSERT_NO_FATAL_FAILURE(cheat());
    // Alice stays away longer: the batch is past the depth at which a spend counts as settled when
    // she first sees it, before her node has read the batch itself.
    chain.mine(6);
    alice.start();
    EXPECT_TRUE(test::eventually([&] { return second_stages_taken(); }, 40s))
        << "the batch was never read" << alice.log_tail();
}

}  // namespace
}  // namespace ln

