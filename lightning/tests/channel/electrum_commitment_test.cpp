// Compares fresh static_remotekey commitments and their HTLC transactions with Debian's
// Electrum (electrum.lnutil), an independent implementation, through the script beside this
// file. Keys, amounts and HTLCs are drawn anew each run; the seed is printed on failure.
#include "channel/commitment_tx.hpp"
#include "channel/htlc_tx.hpp"
#include "encoding/hex.hpp"

#include "../electrum_script.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

namespace {

using namespace ln::channel;
using ln::crypto::PrivateKey;
using ln::crypto::PublicKey;

using ScriptRun = ln::test::ElectrumRun;

// Arguments are name=value pairs of hex digits, decimal numbers and commas, so single quotes
// pass them through the shell unchanged.
ScriptRun run_electrum(const std::vector<std::string>& arguments) {
    return ln::test::run_electrum_script("lightning/tests/channel/electrum_commitment.py", arguments);
}

std::string hex(const PublicKey& key) { return ln::hex::encode(key.bytes()); }

// Draws one commitment from the holder's view, builds it and its HTLC transactions with our code,
// hands the same inputs to the script and compares transaction ids. A txid covers version, inputs,
// sequences, outputs and locktime but no witness, so signatures play no part here.
TEST(ElectrumCrossCheck, StaticRemoteKeyCommitmentAndHtlcTransactions) {
    const auto seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 random(seed);
    auto between = [&random](std::uint64_t low, std::uint64_t high) {
        return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
    };
    // Keys come from the library's own generator, not from `random`: rerunning with a printed seed
    // brings back the amounts and HTLCs but not the keys.
    auto fresh_key = [] { return PrivateKey::generate().public_key(); };

    CommitmentSpec spec;
    spec.format = CommitmentFormat::StaticRemoteKey;
    spec.funding.outpoint.txid = ln::crypto::sha256(ln::crypto::as_bytes(std::to_string(seed)));
    spec.funding.outpoint.index = static_cast<std::uint32_t>(between(0, 3));
    spec.funding.amount_sat = between(1'000'000, 20'000'000);
    spec.funding.holder_key = fresh_key();
    spec.funding.counterparty_key = fresh_key();
    const auto opener_basepoint = fresh_key();
    const auto accepter_basepoint = fresh_key();
    // The opener's basepoint goes first, and swapping the two changes the result. The script is
    // given both basepoints instead of this value, so it has to derive the obscurer itself.
    spec.number_obscurer = commitment_number_obscurer(opener_basepoint, accepter_basepoint);
    // The obscured number is split between the locktime and the input's sequence, so a mistake in
    // either half changes the txid.
    spec.commitment_number = between(0, MAX_COMMITMENT_NUMBER);
    spec.feerate_per_kw = static_cast<std::uint32_t>(between(253, 20'000));
    // The funder's balance pays the commitment fee, so both choices must be covered to see the fee
    // taken from either output.
    spec.funder = between(0, 1) ? Side::Holder : Side::Counterparty;
    spec.dust_limit_sat = between(354, 1000);
    spec.to_self_delay = static_cast<std::uint16_t>(between(6, 2016));
    spec.keys = {fresh_key(), fresh_key(), fresh_key(), fresh_key(), fresh_key()};
    // Distinct HTLCs (each its own hash), some of them small enough to be trimmed; the first
    // two, one each way, always get outputs.
    std::uint64_t in_flight = 0;
    const auto htlc_count = between(2, 8);
    for (std::uint64_t i = 0; i < htlc_count; ++i) {
        CommitmentHtlc htlc;
        const bool large = i < 2 || between(0, 1);
        htlc.direction =
            (i == 0 || (i > 1 && between(0, 1))) ? HtlcDirection::Offered : HtlcDirection::Received;
        // Why a large HTLC is never trimmed: at the top feerate of 20,000 an HTLC-success of
        // weight 703 costs 14,060 sat, and with the highest dust limit that makes 15,060, below
        // the 20,000 sat minimum. Small ones reach 5,000 sat and can fall on either side: at
        // feerate 253 an HTLC-timeout costs only 167 sat.
        htlc.amount_msat = large ? between(20'000'000, 200'000'000) : between(1'000, 5'000'000);
        htlc.payment_hash =
            ln::crypto::sha256(ln::crypto::as_bytes(std::to_string(seed) + "/" + std::to_string(i)));
        htlc.cltv_expiry = static_cast<std::uint32_t>(between(500'000, 900'000));
        in_flight += htlc.amount_msat;
        spec.htlcs.push_back(htlc);
    }
    const std::uint64_t balances = spec.funding.amount_sat * 1000 - in_flight;
    spec.to_holder_msat = between(0, balances);
    spec.to_counterparty_msat = balances - spec.to_holder_msat;

    auto commitment = build_commitment_tx(spec);
    ASSERT_TRUE(commitment) << commitment.error().message;
    // Each HTLC transaction spends an output of this commitment, so the commitment has to be built
    // first.
    auto htlc_txs = build_htlc_txs(spec, *commitment);
    ASSERT_TRUE(htlc_txs) << htlc_txs.error().message;

    // Only inputs are passed, none of our results, so agreement means that both implementations
    // worked out the same transaction.
    std::vector<std::string> arguments = {
        "feerate_per_kw=" + std::to_string(spec.feerate_per_kw),
        "dust_limit_sat=" + std::to_string(spec.dust_limit_sat),
        "revocation=" + hex(spec.keys.revocation),
        "holder_delayed=" + hex(spec.keys.holder_delayed),
        "holder_htlc=" + hex(spec.keys.holder_htlc),
        "counterparty_htlc=" + hex(spec.keys.counterparty_htlc),
        "counterparty_payment=" + hex(spec.keys.counterparty_payment),
        "holder_funding=" + hex(spec.funding.holder_key),
        "counterparty_funding=" + hex(spec.funding.counterparty_key),
        "opener_payment_basepoint=" + hex(opener_basepoint),
        "accepter_payment_basepoint=" + hex(accepter_basepoint),
        "to_self_delay=" + std::to_string(spec.to_self_delay),
        "funding_txid=" + ln::bitcoin::hash_to_hex(spec.funding.outpoint.txid),
        "funding_index=" + std::to_string(spec.funding.outpoint.index),
        "funding_sat=" + std::to_string(spec.funding.amount_sat),
        std::string("funder=") + (spec.funder == Side::Holder ? "holder" : "counterparty"),
        "commitment_number=" + std::to_string(spec.commitment_number),
        "to_holder_msat=" + std::to_string(spec.to_holder_msat),
        "to_counterparty_msat=" + std::to_string(spec.to_counterparty_msat),
    };
    // One entry per HTLC, including those we trimmed, so the script must decide for itself which
    // get an output. An entry reads like htlc=offered,25000000, then the payment hash in hex, then
    // 600000.
    for (const auto& htlc : spec.htlcs) {
        arguments.push_back(std::string("htlc=") +
                            (htlc.direction == HtlcDirection::Offered ? "offered" : "received") + "," +
                            std::to_string(htlc.amount_msat) + "," + ln::hex::encode(htlc.payment_hash) +
                            "," + std::to_string(htlc.cltv_expiry));
    }
    const auto run = run_electrum(arguments);
    // The skip comes after our own builders were asserted to succeed, so a machine without
    // Electrum still checks that much.
    if (!run.skip_reason.empty()) GTEST_SKIP() << "Electrum cross-check skipped: " << run.skip_reason;

    ASSERT_TRUE(run.values.contains("commitment_txid")) << run.output;
    EXPECT_EQ(run.values.at("commitment_txid"), ln::bitcoin::hash_to_hex(commitment->tx.txid()))
        << run.output;
    std::size_t electrum_htlc_txs = 0;
    // The comparison adds 1 for a matching name and 0 otherwise. The count is needed because the
    // loop below walks only our transactions and would miss an extra one from Electrum.
    for (const auto& [name, value] : run.values) electrum_htlc_txs += name.starts_with("htlc_txid.");
    EXPECT_EQ(electrum_htlc_txs, htlc_txs->size()) << run.output;
    for (const auto& htlc_tx : *htlc_txs) {
        // Pairs are matched by the commitment output they spend, for example htlc_txid.2 for
        // output 2, so the order in which either side lists them does not matter.
        const auto name = "htlc_txid." + std::to_string(htlc_tx.commitment_output);
        ASSERT_TRUE(run.values.contains(name)) << run.output;
        EXPECT_EQ(run.values.at(name), ln::bitcoin::hash_to_hex(htlc_tx.tx.txid())) << name;
    }
}

}  // namespace
