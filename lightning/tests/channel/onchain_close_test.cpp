// When a close on the chain is over for the wallet, and when it may be let go: only once nothing
// a reorganisation we guard against could undo is left.
#include "channel/channel_state.hpp"
#include "channel/onchain_close.hpp"

#include <gtest/gtest.h>

namespace ln::channel {
namespace {

Claim claim(ClaimStatus status, std::uint32_t spend_confirmations) {
    Claim c;
    c.status = status;
    c.spend_confirmations = spend_confirmations;
    if (status == ClaimStatus::Claimed || status == ClaimStatus::SpentByPeer) c.spent_by = bitcoin::Hash256{1};
    return c;
}

OnchainClose close_of(CloseKind kind, std::uint32_t confirmations, std::vector<Claim> claims) {
    OnchainClose close;
    close.kind = kind;
    close.seen_on_chain = confirmations > 0;
    close.confirmations = confirmations;
    close.claims = std::move(claims);
    return close;
}

TEST(OnchainClose, OverForTheWalletAtSixBlocksLetGoAtAHundred) {
    struct Case {
        const char* what;
        OnchainClose close;
        bool for_wallet;
        bool irrevocable;
    };
    const Case cases[] = {
        {"a cooperative close, one block deep", close_of(CloseKind::Cooperative, 1, {}), true, false},
        {"a cooperative close, 99 blocks deep", close_of(CloseKind::Cooperative, 99, {}), true, false},
        {"a cooperative close, 100 blocks deep", close_of(CloseKind::Cooperative, 100, {}), true, true},
        {"a cooperative close in the mempool", close_of(CloseKind::Cooperative, 0, {}), false, false},
        {"a commitment five blocks deep", close_of(CloseKind::RemoteCommitment, 5, {}), false, false},
        {"a sweep six blocks deep", close_of(CloseKind::LocalCommitment, 150, {claim(ClaimStatus::Claimed, 6)}),
         true, false},
        {"a sweep a hundred blocks deep",
         close_of(CloseKind::LocalCommitment, 250, {claim(ClaimStatus::Claimed, 100)}), true, true},
        {"the peer's spend, a hundred deep, beside a sweep of 99",
         close_of(CloseKind::RevokedCommitment, 120,
                  {claim(ClaimStatus::SpentByPeer, 100), claim(ClaimStatus::Claimed, 99)}),
         true, false},
        {"dust beside a deep sweep",
         close_of(CloseKind::LocalCommitment, 300, {claim(ClaimStatus::Dust, 0), claim(ClaimStatus::Claimed, 140)}),
         true, true},
        {"a sweep waiting to confirm", close_of(CloseKind::LocalCommitment, 300, {claim(ClaimStatus::Broadcast, 0)}),
         false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolved_for_wallet(c.close), c.for_wallet) << c.what;
        EXPECT_EQ(irrevocably_resolved(c.close), c.irrevocable) << c.what;
    }
}

TEST(OnchainClose, AClosedChannelIsReleasedOnlyOnceItsCloseIsIrrevocable) {
    ChannelState s;
    s.phase = Phase::Closed;
    s.onchain = close_of(CloseKind::Cooperative, 6, {});
    EXPECT_TRUE(is_finished(s.phase));
    EXPECT_FALSE(released(s)) << "a reorganisation could still put a revoked commitment in its place";
    s.onchain->confirmations = IRREVOCABLE_DEPTH;
    EXPECT_TRUE(released(s));
    s.phase = Phase::OnChain;
    EXPECT_FALSE(released(s));
    // A channel whose funding never confirmed has nothing on the chain to watch.
    s.phase = Phase::Forgotten;
    s.onchain = close_of(CloseKind::LocalCommitment, 0, {});
    EXPECT_TRUE(released(s));
}

}  // namespace
}  // namespace ln::channel
