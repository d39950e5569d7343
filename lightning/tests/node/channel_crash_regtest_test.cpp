// kill -9 at every step of a channel's life where our node has stored a state and not yet said
// or done what follows from it: opening (both roles), the funding broadcast, a fee update (both
// roles), the closing negotiation and the closing broadcast. The crashed lnnode restarts from its
// store; the two nodes must then agree and no money may be lost: the channel either never
// existed for the funder's wallet (its coins back) or opens, follows the fee and closes with
// every satoshi accounted for.
#include "driven_lnnode.hpp"

#include "../peer/eventually.hpp"

namespace ln {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint64_t FUNDS = 1'000'000;
constexpr std::uint64_t CAPACITY = 200'000;
constexpr std::uint64_t PUSH_SAT = 10'000;

struct CrashCase {
    const char* step;
    bool funder_crashes;
    //! The crash comes before the funding could reach the chain: the open simply did not happen.
    bool open_is_lost;
};

class ChannelCrashes : public ::testing::TestWithParam<CrashCase> {
protected:
    void TearDown() override { chain.scale_fees(1.0); }
    test::RegtestChain chain;
};

bool eventually(const std::function<bool()>& pred) { return test::eventually(pred, 30s); }

TEST_P(ChannelCrashes, TheRestartedNodeAndItsPeerAgreeAndNothingIsLost) {
    const CrashCase c = GetParam();
    test::DrivenLnNode funder(chain, "funder");
    test::DrivenLnNode fundee(chain, "fundee");
    funder.start(c.funder_crashes ? c.step : "");
    fundee.start(c.funder_crashes ? "" : c.step);
    test::DrivenLnNode& crashing = c.funder_crashes ? funder : fundee;

    const std::string address = funder.must("new_address").at("address");
    chain.send(address, FUNDS);
    chain.mine(1);
    funder.must("sync");

    (void)funder.ask_once("open_channel " + fundee.uri() + " " + std::to_string(CAPACITY) + " " +
                          std::to_string(PUSH_SAT * 1000));
    (void)crashing.must("node_id");  // a fundee that died during the open is started again

    if (c.open_is_lost) {
        // The funder got its coins back and knows no channel; nothing reached the chain.
        EXPECT_TRUE(eventually([&] { return funder.channels().empty(); }));
        EXPECT_EQ(funder.onchain(), FUNDS);
        chain.mine(1);
        EXPECT_EQ(funder.onchain(), FUNDS);
        const Json peer_side = fundee.channels();
        // A fundee that stored the channel waits for a funding that never comes, then forgets it.
        if (!peer_side.empty()) {
            const std::string state = peer_side[0].at("state");
            EXPECT_TRUE(state == "awaiting_confirmation" || state == "failed") << state;
            for (int left = 2016; left > 0; left -= 1000) chain.mine(std::min(left, 1000));
            EXPECT_TRUE(eventually([&] { return fundee.channels().empty(); })) << fundee.log_tail();
        }
        return;
    }

    // The channel opens on both sides, once its funding is out (a restarted funder sends it again).
    ASSERT_TRUE(eventually([&] { return funder.channels().size() == 1; }));
    const std::string funding_txid = funder.channels()[0].at("funding_txid");
    ASSERT_TRUE(eventually([&] {
        try {
            chain.get("/tx/" + funding_txid);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }));
    chain.mine(3);
    const auto usable = [](test::DrivenLnNode& n) {
        auto list = n.channels();
        return list.size() == 1 && list[0].value("is_usable", false);
    };
    ASSERT_TRUE(eventually([&] { return usable(funder) && usable(fundee); })) << funder.channels().dump();

    // The chain gets busier; the funder moves the fee and both sides sign it.
    const auto feerate = [](test::DrivenLnNode& n) {
        auto list = n.channels();
        return list.empty() ? 0u : list[0].value("feerate_per_kw", 0u);
    };
    const std::uint32_t before = feerate(funder);
    chain.scale_fees(3.0);
    ASSERT_TRUE(eventually([&] {
        // A side that crashed in the middle of the dance comes back (must() restarts it) and
        // finishes it.
        (void)crashing.must("node_id");
        return feerate(funder) > before && feerate(fundee) == feerate(funder) && usable(funder) && usable(fundee);
    })) << funder.channels().dump() << fundee.channels().dump() << funder.log_tail() << fundee.log_tail();

    // The fundee closes; the closing transaction confirms; the money is back on-chain.
    const Json mine = fundee.channels()[0];
    (void)fundee.ask_once("close_channel " + mine.at("user_channel_id").get<std::string>() + " " +
                          funder.node_id());
    ASSERT_TRUE(eventually([&] {
        (void)crashing.must("node_id");
        auto list = funder.channels();
        if (list.empty()) return true;
        // After the fundee's restart the two may settle on another closing transaction than
        // the one the funder stored: the funder then follows that one as it spends the funding.
        const auto state = list[0].at("state");
        if (state == "closing_broadcast" || state == "closing_onchain") chain.mine(1);
        return false;
    })) << funder.channels().dump() << funder.log_tail();
    chain.mine(1);
    EXPECT_TRUE(eventually([&] { return fundee.channels().empty(); })) << fundee.channels().dump();
    EXPECT_TRUE(eventually([&] { return fundee.onchain() == PUSH_SAT; }));
    const std::uint64_t back = funder.onchain();
    EXPECT_LT(back, FUNDS - PUSH_SAT);
    EXPECT_GT(back, FUNDS - PUSH_SAT - 20'000) << "only the fees are gone";
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, ChannelCrashes,
    ::testing::Values(CrashCase{"after-store:34", true, true},            // funding_created stored, unsent
                      CrashCase{"after-store:35", false, true},           // funding_signed stored, unsent
                      CrashCase{"before-broadcast:funding", true, false}, // signed both ways, not broadcast
                      CrashCase{"after-store:36", true, false},           // channel_ready stored, unsent
                      CrashCase{"after-store:132", true, false},          // our new commitment signed, unsent
                      CrashCase{"after-store:133", false, false},         // the fundee's revocation, unsent
                      CrashCase{"after-store:38", false, false},          // shutdown stored, unsent
                      CrashCase{"after-store:39", true, false},           // closing_signed stored, unsent
                      CrashCase{"before-broadcast:closing", false, false}),
    [](const auto& info) {
        std::string name = info.param.step;
        for (char& ch : name)
            if (ch == ':' || ch == '-') ch = '_';
        return name + (info.param.funder_crashes ? "_funder" : "_fundee");
    });

}  // namespace
}  // namespace ln
