// Two lnnode processes with a channel between them that ends on the chain: Alice funds it and
// pushes part of it to Bob, then force-closes it. The chain itself tells what came back: the
// transaction that spent the funding output, each of its outputs (the anchors aside) and the one
// transaction that took each. The tests that kill the nodes or take blocks off the chain drive
// the close through here and check every output came back exactly once, to the side it belonged
// to, and nowhere else.
#pragma once

#include "driven_lnnode.hpp"

#include "../peer/eventually.hpp"

#include <cstdio>
#include <set>

namespace ln::test {

using namespace std::chrono_literals;

inline constexpr std::uint64_t PAIR_FUNDS = 1'000'000;
inline constexpr std::uint64_t PAIR_CAPACITY = 300'000;
inline constexpr std::uint64_t PAIR_PUSH_SAT = 50'000;
inline constexpr std::uint64_t ANCHOR_SATS = 330;
//! The delay each side asks of the other's own output (blocks after the commitment confirms).
inline constexpr int TO_SELF_DELAY = 144;

//! One output of the transaction that spent the funding, and the transaction that took it.
struct TakenOutput {
    std::uint32_t vout = 0;
    std::uint64_t value = 0;
    std::string sweep_txid;
    std::uint64_t sweep_fee = 0;
    //! What the sweep paid on: value less its fee.
    std::uint64_t came_back = 0;
};

struct OpenedChannel {
    std::string user_channel_id;
    std::string funding_txid;
    std::uint32_t funding_vout = 0;
    std::uint64_t alice_msat = 0;
    std::uint64_t bob_msat = 0;
};

class ForceClosedPair : public ::testing::Test {
protected:
    RegtestChain chain;
    DrivenLnNode alice{chain, "alice"};
    DrivenLnNode bob{chain, "bob"};
    OpenedChannel channel;
    std::uint64_t alice_onchain_before = 0;
    std::uint64_t bob_onchain_before = 0;
    //! The on-chain payments each wallet had before the close: the funding's coins.
    std::set<std::string> alice_payments_before;
    std::set<std::string> bob_payments_before;

    //! Starts both nodes (either may carry a crash point) and opens a usable channel.
    void open_channel(const std::string& alice_crash_at = "", const std::string& bob_crash_at = "") {
        alice.start(alice_crash_at);
        bob.start(bob_crash_at);
        const std::string address = alice.must("new_address").at("address");
        chain.send(address, PAIR_FUNDS);
        chain.mine(1);
        alice.must("sync");
        const Json opened = alice.must("open_channel " + bob.uri() + " " + std::to_string(PAIR_CAPACITY) + " " +
                                       std::to_string(PAIR_PUSH_SAT * 1000));
        ASSERT_TRUE(opened.contains("user_channel_id")) << opened.dump();
        ASSERT_TRUE(eventually([&] { return has_funding(alice); }, 30s)) << alice.log_tail();
        chain.mine(3);
        ASSERT_TRUE(eventually([&] { return usable(alice) && usable(bob); }, 30s)) << alice.log_tail() << bob.log_tail();
        const Json ours = alice.channels()[0];
        channel.user_channel_id = ours.at("user_channel_id");
        channel.funding_txid = ours.at("funding_txid");
        channel.funding_vout = ours.at("funding_vout");
        channel.alice_msat = ours.at("balance_msat");
        channel.bob_msat = bob.channels()[0].at("balance_msat");
        alice_onchain_before = alice.onchain();
        bob_onchain_before = bob.onchain();
        alice_payments_before = inbound_onchain(alice);
        bob_payments_before = inbound_onchain(bob);
    }

    //! Asks Alice to force-close; a planned crash on the way restarts her.
    void force_close() {
        (void)alice.ask_once("force_close_channel " + channel.user_channel_id + " " + bob.node_id());
    }

    //! Waits for `pred`, starting again any node that died meanwhile.
    bool eventually_alive(const std::function<bool()>& pred) {
        return eventually(
            [&] {
                (void)alice.must("node_id");
                (void)bob.must("node_id");
                return pred();
            },
            60s);
    }

    Json chain_json(const std::string& path) { return Json::parse(chain.get(path)); }

    //! The transaction spending the output (in a block or in the mempool), or "".
    std::string spender_of(const std::string& txid, std::uint32_t vout) {
        const Json spend = chain_json("/tx/" + txid + "/outspend/" + std::to_string(vout));
        return spend.value("spent", false) ? spend.at("txid").get<std::string>() : "";
    }
    std::string commitment_txid() { return spender_of(channel.funding_txid, channel.funding_vout); }
    bool confirmed(const std::string& txid) {
        return chain_json("/tx/" + txid + "/status").value("confirmed", false);
    }

    //! The outputs of the transaction that spent the funding, the anchors aside.
    std::vector<TakenOutput> commitment_outputs() {
        std::vector<TakenOutput> outputs;
        const Json commitment = chain_json("/tx/" + commitment_txid());
        const Json& vout = commitment.at("vout");
        for (std::uint32_t i = 0; i < vout.size(); ++i) {
            const std::uint64_t value = vout[i].at("value");
            if (value == ANCHOR_SATS) continue;
            TakenOutput output;
            output.vout = i;
            output.value = value;
            outputs.push_back(output);
        }
        return outputs;
    }
    //! Bob's output pays exactly his balance (Alice, the funder, pays the commitment's fee).
    TakenOutput output_of_bob() { return find_output([&](std::uint64_t v) { return v * 1000 == channel.bob_msat; }); }
    TakenOutput output_of_alice() {
        return find_output([&](std::uint64_t v) { return v * 1000 != channel.bob_msat; });
    }
    std::size_t outputs_taken() {
        const std::string commitment = commitment_txid();
        std::size_t taken = 0;
        for (const auto& o : commitment_outputs()) taken += !spender_of(commitment, o.vout).empty();
        return taken;
    }

    //! Inbound on-chain payments of the node's wallet, by id (the txid).
    std::set<std::string> inbound_onchain(DrivenLnNode& n) {
        std::set<std::string> ids;
        for (const Json& p : n.must("payments").value("payments", Json::array()))
            if (p.at("kind") == "onchain" && p.at("direction") == "inbound") ids.insert(p.at("payment_id"));
        return ids;
    }

    //! Mines through the whole close: the commitment, the output each side can take at once, the
    //! delay of the other, the depth at which both nodes let the channel go.
    void mine_to_the_end() {
        ASSERT_TRUE(eventually_alive([&] { return !commitment_txid().empty(); }))
            << "no commitment reached the chain" << alice.log_tail() << bob.log_tail();
        chain.mine(1);
        ASSERT_TRUE(eventually_alive([&] { return outputs_taken() >= 1; }))
            << "the output free after one block was not taken" << alice.log_tail() << bob.log_tail();
        chain.mine(TO_SELF_DELAY - 1);
        ASSERT_TRUE(eventually_alive([&] { return outputs_taken() == 2; }))
            << "the delayed output was not taken" << alice.log_tail() << bob.log_tail();
        ASSERT_NO_FATAL_FAILURE(finish());
    }

    //! Buries the last sweep and waits for both nodes to let the channel go.
    void finish() {
        chain.mine(6);
        ASSERT_TRUE(eventually_alive([&] { return alice.channels().empty() && bob.channels().empty(); }))
            << alice.channels().dump() << bob.channels().dump() << alice.log_tail() << bob.log_tail();
    }

    //! Every output of the close came back to its side once: each was taken by one transaction
    //! with it as the only input and the side's wallet as the only output, the wallet grew by
    //! exactly that, and its history shows that one sweep and no other.
    void expect_each_output_back_once(const char* label) {
        const TakenOutput to_alice = taken(output_of_alice());
        const TakenOutput to_bob = taken(output_of_bob());
        const Json commitment = chain_json("/tx/" + commitment_txid());
        const std::uint64_t commitment_fee = commitment.at("fee");
        // The latest state went to the chain: Alice's output is her balance less the fee and the
        // anchors she pays as funder, Bob's is his balance.
        EXPECT_EQ(to_alice.value + commitment_fee + 2 * ANCHOR_SATS, channel.alice_msat / 1000);
        EXPECT_EQ(to_bob.value * 1000, channel.bob_msat);

        const std::uint64_t alice_back = alice.onchain() - alice_onchain_before;
        const std::uint64_t bob_back = bob.onchain() - bob_onchain_before;
        EXPECT_EQ(alice_back, to_alice.came_back);
        EXPECT_EQ(bob_back, to_bob.came_back);
        expect_one_sweep_recorded(alice, alice_payments_before, to_alice);
        expect_one_sweep_recorded(bob, bob_payments_before, to_bob);
        EXPECT_EQ(alice.must("balances").value("claimable_on_close_sats", 1u), 0u);
        EXPECT_EQ(bob.must("balances").value("claimable_on_close_sats", 1u), 0u);
        std::printf("%s: commitment %s (fee %llu sat, 2 anchors of %llu)\n"
                    "  alice had %llu msat in the channel; her output %llu sat, swept for %llu sat, %llu came back\n"
                    "  bob had %llu msat in the channel; his output %llu sat, swept for %llu sat, %llu came back\n",
                    label, commitment_txid().c_str(), static_cast<unsigned long long>(commitment_fee),
                    static_cast<unsigned long long>(ANCHOR_SATS), static_cast<unsigned long long>(channel.alice_msat),
                    static_cast<unsigned long long>(to_alice.value), static_cast<unsigned long long>(to_alice.sweep_fee),
                    static_cast<unsigned long long>(alice_back), static_cast<unsigned long long>(channel.bob_msat),
                    static_cast<unsigned long long>(to_bob.value), static_cast<unsigned long long>(to_bob.sweep_fee),
                    static_cast<unsigned long long>(bob_back));
    }

private:
    static bool usable(DrivenLnNode& n) {
        auto list = n.channels();
        return list.size() == 1 && list[0].value("is_usable", false);
    }
    static bool has_funding(DrivenLnNode& n) {
        auto list = n.channels();
        return list.size() == 1 && list[0].at("funding_txid").is_string();
    }

    TakenOutput find_output(const std::function<bool(std::uint64_t)>& whose) {
        const auto outputs = commitment_outputs();
        EXPECT_EQ(outputs.size(), 2u) << "a commitment without HTLCs pays each side one output";
        for (const auto& o : outputs)
            if (whose(o.value)) return o;
        ADD_FAILURE() << "no output of the commitment belongs to that side";
        return {};
    }

    //! The output with the one transaction that took it, confirmed.
    TakenOutput taken(TakenOutput output) {
        output.sweep_txid = spender_of(commitment_txid(), output.vout);
        EXPECT_FALSE(output.sweep_txid.empty()) << "output " << output.vout << " was never taken";
        if (output.sweep_txid.empty()) return output;
        const Json sweep = chain_json("/tx/" + output.sweep_txid);
        EXPECT_TRUE(sweep.at("status").value("confirmed", false));
        EXPECT_EQ(sweep.at("vin").size(), 1u) << sweep.dump();
        EXPECT_EQ(sweep.at("vout").size(), 1u) << sweep.dump();
        output.sweep_fee = sweep.at("fee");
        output.came_back = sweep.at("vout")[0].at("value");
        EXPECT_EQ(output.came_back + output.sweep_fee, output.value);
        return output;
    }

    void expect_one_sweep_recorded(DrivenLnNode& n, const std::set<std::string>& before, const TakenOutput& output) {
        std::vector<Json> new_ones;
        for (const Json& p : n.must("payments").value("payments", Json::array()))
            if (p.at("kind") == "onchain" && p.at("direction") == "inbound" && !before.contains(p.at("payment_id")))
                new_ones.push_back(p);
        ASSERT_EQ(new_ones.size(), 1u) << "one sweep per output, nothing taken twice";
        EXPECT_EQ(new_ones[0].at("payment_id"), output.sweep_txid);
        EXPECT_EQ(new_ones[0].at("amount_msat"), output.came_back * 1000);
        EXPECT_EQ(new_ones[0].at("status"), "succeeded");
    }
};

}  // namespace ln::test
