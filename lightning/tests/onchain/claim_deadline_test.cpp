// By when each claim must confirm and what its transaction may pay: the fee policy's inputs.
#include "onchain/claim_deadline.hpp"

#include <gtest/gtest.h>

namespace ln::onchain {
namespace {

using channel::Claim;
using channel::ClaimHtlc;
using channel::ClaimKind;

// The fixed transaction id is the one the commitment test gives its close, so these claims all
// spend that same commitment.
Claim claim(ClaimKind kind, std::uint64_t amount_sat, std::optional<ClaimHtlc> htlc = std::nullopt) {
    Claim c;
    c.kind = kind;
    c.amount_sat = amount_sat;
    c.htlc = htlc;
    c.outpoint.txid.fill(0xc0);
    return c;
}

// Takes satoshis and stores millisatoshis, so 50'000 becomes 50'000'000.
ClaimHtlc htlc(bool offered_by_us, std::uint32_t expiry, std::uint64_t amount_sat) {
    ClaimHtlc h;
    h.offered_by_us = offered_by_us;
    h.cltv_expiry = expiry;
    h.amount_msat = amount_sat * 1000;
    return h;
}

TEST(ClaimDeadline, EachKindHasItsDeadline) {
    struct Case {
        const char* name;
        Claim claim;
        // Empty while the transaction that holds the output is unconfirmed.
        std::optional<std::uint32_t> parent_height;
        std::optional<std::uint32_t> deadline;
    };
    const std::uint32_t tip = 800;
    const std::uint16_t delay = 144;
    // A penalty counts the delay from the height where the parent confirmed: 795 + 144 = 939. If
    // the parent is still unconfirmed, the next block is the earliest it can enter, giving 800 + 1
    // + 144 = 945. For HTLCs the parent's height plays no part, and outputs only we can spend have
    // no deadline.
    for (const Case& c : std::vector<Case>{
             {"our offered HTLC on our commitment", claim(ClaimKind::LocalHtlcTimeout, 50'000, htlc(true, 820, 50'000)),
              790, 820 + OFFERED_HTLC_WINDOW_BLOCKS},
             {"our offered HTLC on the peer's", claim(ClaimKind::RemoteHtlcTimeout, 50'000, htlc(true, 820, 50'000)),
              790, 820 + OFFERED_HTLC_WINDOW_BLOCKS},
             {"a received HTLC: the peer times it out from its expiry",
              claim(ClaimKind::LocalHtlcSuccess, 50'000, htlc(false, 830, 50'000)), 790, 830},
             {"a received HTLC on the peer's commitment",
              claim(ClaimKind::RemoteHtlcSuccess, 50'000, htlc(false, 830, 50'000)), std::nullopt, 830},
             {"a penalty: the peer's delay after its commitment confirmed",
              claim(ClaimKind::RevokedToLocal, 90'000), 795, 795 + delay},
             {"a penalty on a commitment still in the mempool", claim(ClaimKind::RevokedHtlc, 20'000), std::nullopt,
              tip + 1 + delay},
             {"a penalty on the peer's second stage", claim(ClaimKind::RevokedSecondStage, 20'000), 799, 799 + delay},
             {"our own delayed output: nobody races us", claim(ClaimKind::LocalDelayed, 90'000), 790, std::nullopt},
             {"our output on the peer's commitment", claim(ClaimKind::RemotePayment, 90'000), 790, std::nullopt},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(claim_deadline(c.claim, c.parent_height, tip, delay), c.deadline);
    }
}

TEST(ClaimDeadline, TheValueAtStakeIsTheHtlcOrTheOutput) {
    // The output amount is 0 here, so the 50'000 can only come from the HTLC. A claim without an
    // HTLC falls back on its output amount, as the last check shows.
    EXPECT_EQ(value_at_stake(claim(ClaimKind::LocalHtlcTimeout, 0, htlc(true, 820, 50'000))), 50'000u);
    EXPECT_EQ(value_at_stake(claim(ClaimKind::RevokedHtlc, 20'000, htlc(true, 820, 20'000))), 20'000u);
    EXPECT_EQ(value_at_stake(claim(ClaimKind::LocalDelayed, 90'000)), 90'000u);
}

TEST(ClaimDeadline, ACommitmentMustConfirmABlockBeforeItsEarliestHtlc) {
    channel::OnchainClose close;
    close.spending_txid.fill(0xc0);
    // Two received HTLCs, at 825 and 810, and one offered at 820, so the tests can tell which kind
    // sets the deadline. The delayed output stays out of the value as long as there are HTLCs.
    close.claims = {claim(ClaimKind::LocalDelayed, 90'000),
                    claim(ClaimKind::LocalHtlcTimeout, 40'000, htlc(true, 820, 40'000)),
                    claim(ClaimKind::LocalHtlcSuccess, 30'000, htlc(false, 825, 30'000)),
                    claim(ClaimKind::LocalHtlcSuccess, 10'000, htlc(false, 810, 10'000))};
    const auto takes_all = [](const Claim&) { return true; };
    auto stake = commitment_stake(close, takes_all);
    // The earliest received HTLC expires at 810, and its own transaction needs the commitment in a
    // block before that, hence 809.
    EXPECT_EQ(stake.deadline, 809u);
    // Its child may pay half of what rides on it; the HTLC transactions need the rest.
    EXPECT_EQ(stake.value_sat, (40'000u + 30'000u + 10'000u) / 2);

    // An HTLC we cannot take (no preimage) does not hurry it.
    const auto no_preimage = [](const Claim& c) { return c.htlc->offered_by_us || c.htlc->cltv_expiry != 810; };
    stake = commitment_stake(close, no_preimage);
    // This is 825 - 1 and not 820 - 1: the offered HTLC adds its 40'000 to the value but does not
    // bring the deadline forward. The refused 10'000 drops out of the value as well, leaving
    // 70'000 / 2 = 35'000.
    EXPECT_EQ(stake.deadline, 824u);
    EXPECT_EQ(stake.value_sat, (40'000u + 30'000u) / 2);

    // No HTLC: no deadline, and the child may pay up to what our outputs on it are worth.
    close.claims.resize(1);
    stake = commitment_stake(close, takes_all);
    EXPECT_FALSE(stake.deadline);
    EXPECT_EQ(stake.value_sat, 90'000u);
}

}  // namespace
}  // namespace ln::onchain
