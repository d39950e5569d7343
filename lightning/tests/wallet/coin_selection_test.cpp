// Fee rates, dust limits, size estimates and coin selection of the on-chain wallet.
#include "wallet/coin_selection.hpp"

#include <gtest/gtest.h>

namespace ln::wallet {
namespace {

// Pins the wallet's fee arithmetic to exact figures, from the choice of a rate through dust limits
// and sizes to the coins, fee and change of a payment. The later tests build on the earlier ones:
// a selection's fee is its virtual size times the rate, and its change has to clear the dust
// limit. Most amounts sit right beside a limit, so a small shift in a size or limit breaks them.
const bitcoin::Script P2WPKH = bitcoin::p2wpkh_script(bitcoin::Hash160{});
const bitcoin::Script P2PKH = bitcoin::p2pkh_script(bitcoin::Hash160{});

Coin coin(std::uint64_t value, bool confirmed = true) {
    // The last character of the 64-character id cycles through ten digits, so coins stay distinct
    // as long as one selection uses at most ten.
    static int n = 0;
    return Coin{std::string(63, 'a') + static_cast<char>('0' + (n++ % 10)), 0, value, confirmed};
}

TEST(FeeRate, TakesTheSixBlockTargetOrItsNearestNeighbour) {
    EXPECT_DOUBLE_EQ(choose_fee_rate({{1, 20}, {6, 5.5}, {144, 2}}, Network::Mainnet), 5.5);
    EXPECT_DOUBLE_EQ(choose_fee_rate({{1, 20}, {3, 10}, {144, 2}}, Network::Mainnet), 10.0);  // faster one
    EXPECT_DOUBLE_EQ(choose_fee_rate({{144, 2.5}}, Network::Mainnet), 2.5);
    // With no estimates at all the fallback depends on the network.
    EXPECT_DOUBLE_EQ(choose_fee_rate({}, Network::Mainnet), 10.0);
    EXPECT_DOUBLE_EQ(choose_fee_rate({}, Network::Regtest), 2.0);
    EXPECT_DOUBLE_EQ(choose_fee_rate({{6, 0.2}}, Network::Testnet), MIN_FEE_RATE);
    EXPECT_DOUBLE_EQ(choose_fee_rate({{6, 1e9}}, Network::Mainnet), MAX_FEE_RATE);  // a lying server
}

TEST(Dust, LimitsFollowTheScriptType) {
    crypto::Bytes32 hash{};
    // Each limit is three times the output's size plus the size of spending it: 3 × (34 + 148) =
    // 546 for P2PKH and 3 × (31 + 67) = 294 for P2WPKH.
    EXPECT_EQ(dust_limit(P2PKH), 546u);
    EXPECT_EQ(dust_limit(bitcoin::p2sh_script(bitcoin::Hash160{})), 540u);
    EXPECT_EQ(dust_limit(P2WPKH), 294u);
    EXPECT_EQ(dust_limit(bitcoin::p2wsh_script(hash)), 330u);
    EXPECT_EQ(dust_limit(bitcoin::p2tr_script(hash)), 330u);
}

TEST(Size, OneInputTwoOutputP2wpkhIs141VirtualBytes) {
    // The figures imply 31 vbytes per P2WPKH output (141 − 110) and 68 per further input (178 −
    // 110).
    EXPECT_EQ(p2wpkh_spend_vsize(1, {P2WPKH, P2WPKH}), 141u);
    EXPECT_EQ(p2wpkh_spend_vsize(1, {P2WPKH}), 110u);
    EXPECT_EQ(p2wpkh_spend_vsize(2, {P2WPKH}), 178u);
    EXPECT_EQ(fee_for(2.5, 141), 353u);  // rounded up
}

TEST(CoinSelection, PaysWithChangeWhenTheRemainderIsWorthIt) {
    auto selection = select_coins({coin(5'000, false), coin(100'000), coin(30'000)}, 50'000, P2WPKH, 2.0);
    ASSERT_TRUE(selection) << selection.error().message;
    ASSERT_EQ(selection->coins.size(), 1u);
    EXPECT_EQ(selection->coins[0].value, 100'000u);  // confirmed and largest first
    EXPECT_EQ(selection->fee, 282u);                 // 141 vB at 2 sat/vB
    EXPECT_EQ(selection->change, 100'000u - 50'000u - 282u);
}

TEST(CoinSelection, LeavesDustToTheFeeAndAddsCoinsWhenShort) {
    // 50 000 + 220 fee leaves 100 sat: too little for change, so no change output.
    auto exact = select_coins({coin(50'320)}, 50'000, P2WPKH, 2.0);
    ASSERT_TRUE(exact) << exact.error().message;
    // A change output would raise the fee to 282 and leave 38 sat, far below the 294 limit.
    EXPECT_FALSE(exact->change);
    EXPECT_EQ(exact->fee, 320u);

    auto two = select_coins({coin(30'000), coin(30'000)}, 50'000, P2PKH, 2.0);
    ASSERT_TRUE(two) << two.error().message;
    EXPECT_EQ(two->coins.size(), 2u);
    EXPECT_TRUE(two->change);
}

TEST(CoinSelection, RefusesDustAndShortfallsWithTheFigures) {
    auto dust = select_coins({coin(100'000)}, 293, P2WPKH, 2.0);
    ASSERT_FALSE(dust);
    EXPECT_EQ(dust.error().message, "amount of 293 sat is below the dust limit of 294 sat for this address");
    // The limit itself is still allowed, and it follows the recipient's script: 545 fails for
    // P2PKH, whose limit is 546.
    EXPECT_TRUE(select_coins({coin(100'000)}, 294, P2WPKH, 2.0));
    EXPECT_FALSE(select_coins({coin(100'000)}, 545, P2PKH, 2.0));

    // The coin covers the amount but leaves 100 sat for a fee of 220.
    auto short_of_fee = select_coins({coin(50'100)}, 50'000, P2WPKH, 2.0);
    ASSERT_FALSE(short_of_fee);
    EXPECT_EQ(short_of_fee.error().message.rfind("insufficient funds: sending 50000 sat needs about", 0), 0u)
        << short_of_fee.error().message;
    EXPECT_FALSE(select_coins({}, 1'000, P2WPKH, 2.0));
}

TEST(CoinSelection, SendAllSpendsEverythingLessTheFee) {
    auto all = select_all({coin(40'000), coin(60'000, false)}, P2WPKH, 2.0);
    ASSERT_TRUE(all) << all.error().message;
    EXPECT_EQ(all->coins.size(), 2u);
    // Unconfirmed coins are spent here too: 178 vbytes at 2 sat make 356, so 99 644 sat are sent.
    EXPECT_EQ(all->fee, 2 * p2wpkh_spend_vsize(2, {P2WPKH}));
    EXPECT_FALSE(all->change);

    EXPECT_FALSE(select_all({}, P2WPKH, 2.0));
    // After the 220 sat fee 280 would remain, which is below the 294 limit.
    auto dust = select_all({coin(500)}, P2WPKH, 2.0);
    ASSERT_FALSE(dust);
    EXPECT_NE(dust.error().message.find("insufficient funds"), std::string::npos);
}

}  // namespace
}  // namespace ln::wallet
