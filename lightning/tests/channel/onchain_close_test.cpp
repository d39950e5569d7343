// When a close on the chain is over for the wallet, and when it may be let go: only once nothing
// a reorganisation we guard against could undo is left.
#include "channel/channel_state.hpp"
#include "channel/onchain_close.hpp"

#include <gtest/gtest.h>

namespace ln::channel {
namespace {

// Builds closes and claims by hand and checks what a close waits for, whether it is over for the
// wallet, whether it is irrevocable, and whether the channel may be released. The builders come in
// two pairs: claim with close_of sets depths for the resolution tests, waiting with
// confirmed_close sets kinds, amounts and txids for the wait test. The cases are plain values with
// no chain behind them, and a failing table row names itself in its message.
Claim claim(ClaimStatus status, std::uint32_t spend_confirmations) {
    Claim c;
    c.status = status;
    c.spend_confirmations = spend_confirmations;
    if (status == ClaimStatus::Claimed || status == ClaimStatus::SpentByPeer) c.spent_by = bitcoin::Hash256{1};
    return c;
}

// Zero confirmations also leave seen_on_chain false here, unlike confirmed_close, which sets it
// whatever the depth.
OnchainClose close_of(CloseKind kind, std::uint32_t confirmations, std::vector<Claim> claims) {
    OnchainClose close;
    close.kind = kind;
    close.seen_on_chain = confirmations > 0;
    close.confirmations = confirmations;
    close.claims = std::move(claims);
    return close;
}

constexpr std::uint32_t TIP = 1000;

// The default spent_tx equals the txid byte confirmed_close gives the closing transaction, so such
// a claim spends the close itself. Passing 0x22 makes it spend another transaction, as a
// second-stage claim does.
Claim waiting(ClaimKind kind, ClaimStatus status, std::uint64_t sats, std::uint8_t spent_tx = 0x11) {
    Claim c;
    c.kind = kind;
    c.status = status;
    c.amount_sat = sats;
    c.outpoint.txid[0] = spent_tx;
    return c;
}

OnchainClose confirmed_close(std::uint32_t confirmations, std::vector<Claim> claims) {
    OnchainClose close;
    close.spending_txid[0] = 0x11;
    close.seen_on_chain = true;
    close.confirmations = confirmations;
    close.claims = std::move(claims);
    return close;
}

// What the close waits for at each stage, as a value for the window and in words for the log.
TEST(OnchainClose, TheWaitOfEveryStage) {
    using Kind = ClosingWait::Kind;
    Claim time_locked = waiting(ClaimKind::LocalDelayed, ClaimStatus::Waiting, 246'828);
    // Counted from the depth of the close: at one block, 144 - 1 leaves the 143 the row expects.
    time_locked.csv = 144;
    Claim htlc_timeout = waiting(ClaimKind::RemoteHtlcTimeout, ClaimStatus::Waiting, 7'000);
    htlc_timeout.cltv = TIP + 12;
    Claim second_stage = waiting(ClaimKind::LocalDelayed, ClaimStatus::Waiting, 5'000, 0x22);
    Claim buried = waiting(ClaimKind::LocalDelayed, ClaimStatus::Claimed, 9'000);
    // The close is 9 deep but this spend only 2, and the shallower one decides: 6 - 2 = 4
    // confirmations remain.
    buried.spend_confirmations = 2;
    // Neither of these two sets seen_on_chain, so the kind alone separates their waits; the
    // default kind must read as our own commitment.
    OnchainClose ours_unseen;
    OnchainClose theirs_unseen;
    theirs_unseen.kind = CloseKind::RemoteCommitment;

    const struct {
        OnchainClose close;
        ClosingWait wait;
        const char* words;
    } cases[] = {
        {ours_unseen, {Kind::CommitmentUnconfirmed}, "our commitment is broadcast; waiting for it to confirm"},
        {theirs_unseen, {Kind::CloseUnconfirmed}, "waiting for the closing transaction to confirm"},
        {confirmed_close(0, {}), {Kind::CloseInMempool}, "the closing transaction waits in the mempool"},
        {confirmed_close(1, {waiting(ClaimKind::RemotePayment, ClaimStatus::Broadcast, 31'337)}),
         {Kind::ClaimConfirming, 31'337}, "our transaction taking 31337 sat waits to confirm"},
        {confirmed_close(1, {htlc_timeout}), {Kind::HtlcExpiry, 7'000, 12},
         "the HTLC of 7000 sat can be taken back in 12 blocks"},
        {confirmed_close(1, {time_locked}), {Kind::TimeLock, 246'828, 143}, "our 246828 sat can be taken in 143 blocks"},
        {confirmed_close(1, {waiting(ClaimKind::LocalHtlcSuccess, ClaimStatus::Waiting, 4'000, 0x22)}),
         {Kind::HtlcPreimage, 4'000}, "the HTLC of 4000 sat waits for its preimage or its expiry"},
        {confirmed_close(3, {second_stage}), {Kind::ReadyToTake, 5'000}, "waiting to take 5000 sat"},
        {confirmed_close(9, {buried}), {Kind::Confirmations, 0, 4}, "waiting for 4 more confirmations"},
        {confirmed_close(2, {}), {Kind::Confirmations, 0, 4}, "waiting for 4 more confirmations"},
        {confirmed_close(6, {}), {Kind::Done}, "done"},
    };
    for (const auto& c : cases) {
        // Value and words are checked on the same close, so the two functions cannot drift apart.
        EXPECT_EQ(onchain_wait(c.close, TIP), c.wait) << c.words;
        EXPECT_EQ(describe_onchain_wait(c.close, TIP), c.words);
    }
}

TEST(OnchainClose, OverForTheWalletAtSixBlocksLetGoAtAHundred) {
    struct Case {
        const char* what;
        OnchainClose close;
        bool for_wallet;
        bool irrevocable;
    };
    // The rows sit on both sides of the limits, such as 99 against 100 blocks. With several claims
    // the shallowest decides: a sweep of 99 holds back a spend of 100. Dust has no spend to bury,
    // so its 0 confirmations hold back nothing, while an unconfirmed sweep does, even under a
    // commitment 300 deep.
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
    // Six blocks finish the close for the wallet but fall short of the irrevocable depth, so a
    // finished phase alone must not release the channel.
    s.onchain = close_of(CloseKind::Cooperative, 6, {});
    EXPECT_TRUE(is_finished(s.phase));
    EXPECT_FALSE(released(s)) << "a reorganisation could still put a revoked commitment in its place";
    s.onchain->confirmations = IRREVOCABLE_DEPTH;
    EXPECT_TRUE(released(s));
    // The depth stays at its releasing value, so this refusal comes from the phase.
    s.phase = Phase::OnChain;
    EXPECT_FALSE(released(s));
    // A channel whose funding never confirmed has nothing on the chain to watch.
    s.phase = Phase::Forgotten;
    s.onchain = close_of(CloseKind::LocalCommitment, 0, {});
    EXPECT_TRUE(released(s));
}

}  // namespace
}  // namespace ln::channel
