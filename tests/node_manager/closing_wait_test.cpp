// The node library's sentences about a channel closing on the chain, read back into the waits the
// window words in Russian. The sentences come from the library itself, so a change of its wording
// fails here rather than turning every card into "unknown".
#include "node_manager/closing_wait.hpp"
#include "channel/onchain_close.hpp"

#include <gtest/gtest.h>

namespace korvalt {
namespace {

using ln::channel::Claim;
using ln::channel::ClaimKind;
using ln::channel::ClaimStatus;
using ln::channel::CloseKind;
using ln::channel::OnchainClose;
using Kind = ClosingWait::Kind;

// The chain height that the sentences are worked out against. Absolute expiry heights in the cases
// are set relative to it.
constexpr std::uint32_t TIP = 1000;

// The closing transaction's id begins with 0x11, the same byte that claim() uses by default, so a
// claim built without a last argument spends an output of this close.
OnchainClose confirmed_close(std::uint32_t confirmations, std::vector<Claim> claims) {
    OnchainClose close;
    close.spending_txid[0] = 0x11;
    close.seen_on_chain = true;
    close.confirmations = confirmations;
    close.claims = std::move(claims);
    return close;
}

// Passing another spent_tx, such as 0x22, makes the claim spend a different transaction than the
// closing one.
Claim claim(ClaimKind kind, ClaimStatus status, std::uint64_t sats, std::uint8_t spent_tx = 0x11) {
    Claim c;
    c.kind = kind;
    c.status = status;
    c.amount_sat = sats;
    c.outpoint.txid[0] = spent_tx;
    return c;
}

TEST(ClosingWait, ReadsEverySentenceOfTheLibrary) {
    Claim time_locked = claim(ClaimKind::LocalDelayed, ClaimStatus::Waiting, 246'828);
    // A relative lock counts from the close's own confirmation: with 1 of 144 blocks passed, 143
    // remain.
    time_locked.csv = 144;
    Claim htlc_timeout = claim(ClaimKind::RemoteHtlcTimeout, ClaimStatus::Waiting, 7'000);
    // An absolute height: 1012 less the tip at 1000 leaves 12 blocks.
    htlc_timeout.cltv = TIP + 12;
    Claim second_stage = claim(ClaimKind::LocalDelayed, ClaimStatus::Waiting, 5'000, 0x22);
    Claim buried = claim(ClaimKind::LocalDelayed, ClaimStatus::Claimed, 9'000);
    // The close itself has 9 confirmations in this case, but the wait follows the claim's spend: 2
    // of 6 are there, so 4 are missing.
    buried.spend_confirmations = 2;
    // Left at its default kind, which is worded differently from the RemoteCommitment close below
    // while neither has been seen on the chain.
    OnchainClose ours_unseen;
    OnchainClose theirs_unseen;
    theirs_unseen.kind = CloseKind::RemoteCommitment;

    // The expected values are the kind, then the amount in satoshis, then the blocks or
    // confirmations still to come. Members left out keep their defaults, so the comparison also
    // proves that no stray number was read.
    const struct {
        OnchainClose close;
        ClosingWait expected;
    } cases[] = {
        {ours_unseen, {Kind::CommitmentUnconfirmed}},
        {theirs_unseen, {Kind::CloseUnconfirmed}},
        {confirmed_close(0, {}), {Kind::CloseUnconfirmed}},
        {confirmed_close(1, {claim(ClaimKind::RemotePayment, ClaimStatus::Broadcast, 31'337)}),
         {Kind::ClaimConfirming, 31'337}},
        {confirmed_close(1, {htlc_timeout}), {Kind::HtlcExpiry, 7'000, 12}},
        {confirmed_close(1, {time_locked}), {Kind::TimeLock, 246'828, 143}},
        {confirmed_close(1, {claim(ClaimKind::LocalHtlcSuccess, ClaimStatus::Waiting, 4'000, 0x22)}),
         {Kind::HtlcPreimage, 4'000}},
        {confirmed_close(3, {second_stage}), {Kind::ReadyToTake, 5'000}},
        {confirmed_close(9, {buried}), {Kind::Confirmations, 0, 4}},
        {confirmed_close(2, {}), {Kind::Confirmations, 0, 4}},
        {confirmed_close(6, {}), {Kind::Done}},
    };
    for (const auto& c : cases) {
        const std::string sentence = ln::channel::describe_onchain_wait(c.close, TIP);
        EXPECT_EQ(read_closing_wait(sentence), c.expected) << sentence;
    }
}

TEST(ClosingWait, OtherSentencesAreUnknown) {
    // A sentence has to match in full. Trailing words, a missing or negative number, a different
    // capital letter and numbers too large for their type are all refused, and no partly filled
    // wait is returned.
    for (const char* sentence :
         {"", "done.", "our 5 sat can be taken in 3 blocks, maybe", "our sat can be taken in 3 blocks",
          "our -5 sat can be taken in 3 blocks", "waiting for 4294967296 more confirmations",
          "waiting to take 99999999999999999999 sat", "Our 5 sat can be taken in 3 blocks"}) {
        EXPECT_EQ(read_closing_wait(sentence), ClosingWait{}) << sentence;
    }
    // The largest 32-bit count, 2^32 - 1, is still read; the list above holds the next number up,
    // which is refused.
    EXPECT_EQ(read_closing_wait("waiting for 4294967295 more confirmations"),
              (ClosingWait{Kind::Confirmations, 0, 4'294'967'295u}));
}

}  // namespace
}  // namespace korvalt
