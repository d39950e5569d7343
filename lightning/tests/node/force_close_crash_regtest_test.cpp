// kill -9 at every step of a force close where a node has stored a decision and not yet acted on
// it, or acted and not yet stored what followed: the close stored before the error and the
// commitment went out, the commitment signed and not broadcast, each sweep signed and not
// broadcast (Alice's own output after the delay, Bob's output at once), each sweep sent and the
// node gone before it stored anything more. The crashed lnnode restarts from its store; both
// nodes must still agree on how the channel ended, and every output must come back once, to its
// side.
#include "force_closed_pair.hpp"

namespace ln {
namespace {

enum class Side { Alice, Bob };

struct CrashCase {
    const char* name;
    const char* step;
    Side crashes;
};

class ForceCloseCrashes : public test::ForceClosedPair, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(ForceCloseCrashes, TheRestartedNodeFinishesTheCloseAndEveryOutputComesBackOnce) {
    const CrashCase c = GetParam();
    ASSERT_NO_FATAL_FAILURE(open_channel(c.crashes == Side::Alice ? c.step : "", c.crashes == Side::Bob ? c.step : ""));
    force_close();
    ASSERT_NO_FATAL_FAILURE(mine_to_the_end());
    test::DrivenLnNode& crashed = c.crashes == Side::Alice ? alice : bob;
    EXPECT_EQ(crashed.restarts(), 1) << "the node never reached " << c.step;
    expect_each_output_back_once(c.name);
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, ForceCloseCrashes,
    ::testing::Values(
        // The close and our commitment stored; neither the error nor the commitment went out.
        CrashCase{"close_stored", "after-store:17", Side::Alice},
        // The error went out, the commitment did not (the peer may answer with its own).
        CrashCase{"commitment_unsent", "before-broadcast:commitment", Side::Alice},
        // Alice's sweep of her output after the delay, signed and stored, not sent.
        CrashCase{"alice_sweep_unsent", "before-broadcast:sweep", Side::Alice},
        // Bob's sweep of his output, signed and stored, not sent.
        CrashCase{"bob_sweep_unsent", "before-broadcast:sweep", Side::Bob},
        // The sweep went out; the node dies at the next state it stores.
        CrashCase{"alice_sweep_sent", "before-broadcast:sweep>after-store", Side::Alice},
        CrashCase{"bob_sweep_sent", "before-broadcast:sweep>after-store", Side::Bob}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ln
