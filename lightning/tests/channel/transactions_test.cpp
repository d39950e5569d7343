// What the BOLT 3 vectors leave out: the fee example of the text, the checks that refuse a
// commitment that does not add up, the anchors' fallbacks, the closing transaction, and that
// a signature made with the wrong hash type or key is refused.
#include "bitcoin/sighash.hpp"
#include "channel/closing_tx.hpp"
#include "channel/commitment_tx.hpp"
#include "channel/fees.hpp"
#include "channel/htlc_tx.hpp"
#include "channel/scripts.hpp"
#include "channel/tx_signatures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace {

using namespace ln::channel;
using ln::crypto::PrivateKey;
using ln::crypto::PublicKey;

// Checks how commitment, HTLC and closing transactions are built, signed and completed, against
// amounts worked out by hand. A test usually takes a valid spec from base_spec or closing_spec,
// changes a few fields, builds, and looks at the values, the refusal or the signature. A spec
// gives a commitment, the same spec with that commitment gives the HTLC transactions, and those
// are then signed and given a witness. Keys come from a fill byte, so key_from(n) and pub(n) form
// a pair. One rule runs through the amounts: outputs plus fee equal the channel.
PrivateKey key_from(std::uint8_t fill) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(fill);
    return PrivateKey::from_bytes(bytes).value();
}
PublicKey pub(std::uint8_t fill) { return key_from(fill).public_key(); }

// Builds as it stands: 600'000 and 400'000 sat make up the 1'000'000 sat of funding. The funder
// keeps its default, the holder, and tests that need another set it.
CommitmentSpec base_spec(CommitmentFormat format) {
    CommitmentSpec spec;
    spec.format = format;
    spec.funding.outpoint.txid.fill(0xab);
    spec.funding.amount_sat = 1'000'000;
    spec.funding.holder_key = pub(1);
    spec.funding.counterparty_key = pub(2);
    spec.number_obscurer = commitment_number_obscurer(pub(3), pub(4));
    spec.commitment_number = 7;
    spec.feerate_per_kw = 5000;
    spec.dust_limit_sat = 546;
    spec.to_self_delay = 144;
    // The order counts: the HTLC signature test signs as the counterparty with key 8, the fourth
    // here.
    spec.keys = {pub(5), pub(6), pub(7), pub(8), pub(9)};
    spec.to_holder_msat = 600'000'000;
    spec.to_counterparty_msat = 400'000'000;
    return spec;
}

CommitmentHtlc htlc(HtlcDirection direction, std::uint64_t amount_msat, std::uint32_t cltv) {
    CommitmentHtlc h;
    h.direction = direction;
    h.amount_msat = amount_msat;
    // A filler, not the hash of a known preimage. Amounts with the same low byte share it:
    // 5'000'000 and 1'000'000 msat both give 0x40.
    h.payment_hash.fill(static_cast<std::uint8_t>(amount_msat & 0xff));
    h.cltv_expiry = cltv;
    return h;
}

// Moves `amount_msat` from the holder's balance into a new HTLC, keeping the channel whole.
void add_htlc(CommitmentSpec& spec, HtlcDirection direction, std::uint64_t amount_msat,
              std::uint32_t cltv = 500) {
    // The balance is unsigned, so the amount must not exceed what the holder has left.
    spec.to_holder_msat -= amount_msat;
    spec.htlcs.push_back(htlc(direction, amount_msat, cltv));
}

std::size_t count_kind(const CommitmentTx& commitment, OutputKind kind) {
    return static_cast<std::size_t>(std::count_if(commitment.outputs.begin(), commitment.outputs.end(),
                                                  [kind](const auto& o) { return o.kind == kind; }));
}

// The worked example under "Fee Calculation": feerate 5000, dust limit 546, offered HTLCs of
// 5000 and 1000 sat, received HTLCs of 7000 and 800 sat.
TEST(CommitmentTx, FeeExampleOfTheText) {
    // The weights are 663 for a timeout and 703 for a success, times 5000 / 1000.
    EXPECT_EQ(htlc_timeout_fee_sat(5000, CommitmentFormat::StaticRemoteKey), 3315u);
    EXPECT_EQ(htlc_success_fee_sat(5000, CommitmentFormat::StaticRemoteKey), 3515u);
    auto spec = base_spec(CommitmentFormat::StaticRemoteKey);
    add_htlc(spec, HtlcDirection::Offered, 5'000'000);
    add_htlc(spec, HtlcDirection::Offered, 1'000'000);
    add_htlc(spec, HtlcDirection::Received, 7'000'000);
    add_htlc(spec, HtlcDirection::Received, 800'000);
    auto commitment = build_commitment_tx(spec).value();
    // An HTLC stays if it covers the dust limit plus the fee of its own transaction: 546 + 3315 =
    // 3861 when offered, 546 + 3515 = 4061 when received. So 5000 and 7000 stay, while 1000 and
    // 800, at positions 1 and 3, go.
    EXPECT_EQ(commitment.trimmed_htlcs, (std::vector<std::size_t>{1, 3}));
    // Two HTLC outputs remain: (724 + 2 * 172) * 5000 / 1000 = 5340.
    EXPECT_EQ(commitment.base_fee_sat, 5340u);
    // The trimmed amounts fall to the fee: 5340 + 1000 + 800 = 7140.
    EXPECT_EQ(commitment.actual_fee_sat, 7140u);
    EXPECT_EQ(count_kind(commitment, OutputKind::Htlc), 2u);
    // Conservation: outputs and fee make up the channel.
    std::uint64_t outputs = 0;
    for (const auto& o : commitment.tx.outputs) outputs += o.value;
    EXPECT_EQ(outputs + commitment.actual_fee_sat, spec.funding.amount_sat);
}

// Random commitments of both formats: every HTLC is either trimmed or has exactly one output,
// outputs are in order, and outputs plus the actual fee make up the channel.
TEST(CommitmentTx, RandomCommitmentsKeepEverySatoshi) {
    // The seed is fixed so that a failing round can be run again.
    std::mt19937_64 random(20261217);
    auto between = [&random](std::uint64_t low, std::uint64_t high) {
        return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
    };
    for (int round = 0; round < 500; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto spec = base_spec(round % 2 ? CommitmentFormat::Anchors : CommitmentFormat::StaticRemoteKey);
        spec.funding.amount_sat = between(20'000, 5'000'000);
        spec.feerate_per_kw = static_cast<std::uint32_t>(between(0, 50'000));
        spec.dust_limit_sat = between(354, 5'000);
        spec.funder = between(0, 1) ? Side::Holder : Side::Counterparty;
        std::uint64_t left = spec.funding.amount_sat * 1000;
        spec.htlcs.clear();
        for (std::uint64_t i = between(0, 10); i > 0 && left > 0; --i) {
            auto h = htlc(between(0, 1) ? HtlcDirection::Offered : HtlcDirection::Received,
                          between(1, left / 4 + 1), static_cast<std::uint32_t>(between(1, 5)));
            h.payment_hash.fill(static_cast<std::uint8_t>(between(0, 2)));  // some identical outputs
            left -= std::min(left, h.amount_msat);
            spec.htlcs.push_back(h);
        }
        std::uint64_t in_flight = 0;
        for (const auto& h : spec.htlcs) in_flight += h.amount_msat;
        if (in_flight > spec.funding.amount_sat * 1000) continue;
        // The holder gets a random share and the counterparty the exact rest, so a refusal below
        // cannot come from a wrong sum.
        spec.to_holder_msat = between(0, spec.funding.amount_sat * 1000 - in_flight);
        spec.to_counterparty_msat = spec.funding.amount_sat * 1000 - in_flight - spec.to_holder_msat;

        auto commitment = build_commitment_tx(spec);
        if (!commitment) {
            // Only a funder who cannot pay for the anchors may be refused.
            const auto funder_msat =
                spec.funder == Side::Holder ? spec.to_holder_msat : spec.to_counterparty_msat;
            EXPECT_EQ(spec.format, CommitmentFormat::Anchors);
            // The bound takes the fee as if no HTLC were trimmed, its highest value, because a
            // refused build does not tell how many outputs it would have kept.
            EXPECT_LT(funder_msat / 1000,
                      2 * ANCHOR_OUTPUT_SAT +
                          commitment_fee_sat(spec.feerate_per_kw, spec.format, spec.htlcs.size()));
            continue;
        }
        std::uint64_t paid = 0;
        for (const auto& out : commitment->tx.outputs) paid += out.value;
        EXPECT_EQ(paid + commitment->actual_fee_sat, spec.funding.amount_sat);
        // The base fee is paid in full whenever the funder can afford it (and the anchors).
        const auto funder_sat =
            (spec.funder == Side::Holder ? spec.to_holder_msat : spec.to_counterparty_msat) / 1000;
        const auto anchors_sat = spec.format == CommitmentFormat::Anchors ? 2 * ANCHOR_OUTPUT_SAT : 0;
        if (funder_sat >= commitment->base_fee_sat + anchors_sat) {
            // At least, not exactly: trimmed HTLCs, dropped balances and fractions of a satoshi
            // end up in the fee too.
            EXPECT_GE(commitment->actual_fee_sat, commitment->base_fee_sat);
        }

        // A multiset, so that an HTLC both trimmed and paid, or paid twice, shows up as a
        // duplicate; a plain set would hide it.
        std::multiset<std::size_t> covered(commitment->trimmed_htlcs.begin(),
                                           commitment->trimmed_htlcs.end());
        for (const auto& out : commitment->outputs) {
            if (out.htlc_index) covered.insert(*out.htlc_index);
        }
        std::multiset<std::size_t> all;
        for (std::size_t i = 0; i < spec.htlcs.size(); ++i) all.insert(i);
        EXPECT_EQ(covered, all);

        for (std::size_t i = 1; i < commitment->tx.outputs.size(); ++i) {
            const auto& a = commitment->tx.outputs[i - 1];
            const auto& b = commitment->tx.outputs[i];
            // BIP 69 order: by value, then by script bytes.
            EXPECT_TRUE(a.value < b.value || (a.value == b.value && a.script_pubkey <= b.script_pubkey));
            // Offered HTLCs with the same amount and hash give equal outputs, as their script
            // leaves out the expiry. The expiry then settles the order, which both peers must
            // share to match HTLC signatures to outputs. A neighbour equal to an HTLC output is
            // one itself, so it has an index to read.
            if (a == b && commitment->outputs[i].htlc_index) {
                EXPECT_LE(spec.htlcs[*commitment->outputs[i - 1].htlc_index].cltv_expiry,
                          spec.htlcs[*commitment->outputs[i].htlc_index].cltv_expiry);
            }
        }
        auto htlc_txs = build_htlc_txs(spec, *commitment);
        ASSERT_TRUE(htlc_txs);
        // A trimmed HTLC has no output to spend, so it gets no transaction.
        EXPECT_EQ(htlc_txs->size(), spec.htlcs.size() - commitment->trimmed_htlcs.size());
    }
}

TEST(CommitmentTx, TheCounterpartyFunderPaysTheFee) {
    auto spec = base_spec(CommitmentFormat::StaticRemoteKey);
    spec.funder = Side::Counterparty;
    auto commitment = build_commitment_tx(spec).value();
    for (std::size_t i = 0; i < commitment.outputs.size(); ++i) {
        // Both balances are far above dust, so just the funder's changes: 400'000 becomes 396'380.
        const auto expected =
            commitment.outputs[i].kind == OutputKind::ToHolder ? 600'000u : 400'000u - 3620u;
        EXPECT_EQ(commitment.tx.outputs[i].value, expected);
    }
    EXPECT_EQ(commitment.actual_fee_sat, 3620u);  // 5000 × 724 / 1000
}

TEST(CommitmentTx, RefusesValuesThatDoNotAddUp) {
    auto spec = base_spec(CommitmentFormat::StaticRemoteKey);
    spec.to_counterparty_msat += 1;
    EXPECT_FALSE(build_commitment_tx(spec));

    spec = base_spec(CommitmentFormat::StaticRemoteKey);
    spec.htlcs.push_back(htlc(HtlcDirection::Offered, ~std::uint64_t{0} - 100, 500));  // would wrap the sum
    EXPECT_FALSE(build_commitment_tx(spec));

    spec = base_spec(CommitmentFormat::StaticRemoteKey);
    // The number has 48 bits, split between the lock time and the input's sequence, so one more
    // has no place to go.
    spec.commitment_number = MAX_COMMITMENT_NUMBER + 1;
    EXPECT_FALSE(build_commitment_tx(spec));
    spec.commitment_number = MAX_COMMITMENT_NUMBER;
    auto commitment = build_commitment_tx(spec).value();
    // Reading back takes the same obscurer that hid the number, and shows that the largest one
    // loses no bits.
    EXPECT_EQ(commitment_number_of(commitment.tx, spec.number_obscurer), MAX_COMMITMENT_NUMBER);
}

TEST(CommitmentTx, CommitmentNumberNeedsTheCommitmentForm) {
    auto commitment = build_commitment_tx(base_spec(CommitmentFormat::StaticRemoteKey)).value();
    auto other = commitment.tx;
    // A commitment carries 0x20 in the top byte of its lock time. Zero lacks that mark, so there
    // is no number to read.
    other.lock_time = 0;
    EXPECT_EQ(commitment_number_of(other, 0), std::nullopt);
    // Starts again from the valid transaction so that the sequence alone is at fault: its top byte
    // becomes 0xff where a commitment has 0x80.
    other = commitment.tx;
    other.inputs[0].sequence = ln::bitcoin::SEQUENCE_FINAL;
    EXPECT_EQ(commitment_number_of(other, 0), std::nullopt);
}

TEST(CommitmentTx, AnchorsFollowTheOutputsTheyProtect) {
    // No HTLCs and nothing for the counterparty: only the holder's anchor.
    auto spec = base_spec(CommitmentFormat::Anchors);
    // The whole channel is on one side, so the counterparty has no output for an anchor to
    // protect.
    spec.to_holder_msat = 1'000'000'000;
    spec.to_counterparty_msat = 0;
    auto commitment = build_commitment_tx(spec).value();
    EXPECT_EQ(count_kind(commitment, OutputKind::HolderAnchor), 1u);
    EXPECT_EQ(count_kind(commitment, OutputKind::CounterpartyAnchor), 0u);

    // An untrimmed HTLC brings both anchors back even with no counterparty balance.
    add_htlc(spec, HtlcDirection::Offered, 10'000'000);
    commitment = build_commitment_tx(spec).value();
    EXPECT_EQ(count_kind(commitment, OutputKind::HolderAnchor), 1u);
    EXPECT_EQ(count_kind(commitment, OutputKind::CounterpartyAnchor), 1u);
    // The anchors' value comes out of the funder: 1124 + 172 weight at 5000, plus 660.
    for (std::size_t i = 0; i < commitment.outputs.size(); ++i) {
        if (commitment.outputs[i].kind == OutputKind::ToHolder) {
            // The HTLC took 10'000 sat; the rest, less the fee and two anchors of 330, is 982'860.
            EXPECT_EQ(commitment.tx.outputs[i].value, 990'000u - 6480u - 660u);
        }
    }
}

TEST(CommitmentTx, AnchorsTheFunderCannotPayAreRefused) {
    auto spec = base_spec(CommitmentFormat::Anchors);
    spec.funder = Side::Holder;
    spec.to_holder_msat = 100'000;  // 100 sat: not even one anchor
    // The counterparty takes the rest, so the sum is right and the refusal must come from the
    // anchors.
    spec.to_counterparty_msat = spec.funding.amount_sat * 1000 - spec.to_holder_msat;
    EXPECT_FALSE(build_commitment_tx(spec));
}

TEST(CommitmentTx, AnchorsHtlcsAreTrimmedByDustLimitAlone) {
    auto spec = base_spec(CommitmentFormat::Anchors);
    spec.feerate_per_kw = 100'000;  // HTLC transactions carry no fee, so a high feerate trims nothing
    add_htlc(spec, HtlcDirection::Received, 546'000);
    // Rounds down to 545 sat, one below the limit, and is trimmed; the 546 sat HTLC sits exactly
    // on it and stays.
    add_htlc(spec, HtlcDirection::Offered, 545'999);
    // The commitment's own fee is (1124 + 172) * 100 = 129'600 sat, which the holder's remaining
    // 598'908 sat still cover.
    auto commitment = build_commitment_tx(spec).value();
    EXPECT_EQ(commitment.trimmed_htlcs, (std::vector<std::size_t>{1}));
    auto htlc_txs = build_htlc_txs(spec, commitment).value();
    ASSERT_EQ(htlc_txs.size(), 1u);
    EXPECT_EQ(htlc_txs[0].tx.outputs[0].value, 546u);
    // This format's HTLC scripts ask for one block of relative delay, which the input has to state
    // in its sequence.
    EXPECT_EQ(htlc_txs[0].tx.inputs[0].sequence, 1u);
}

TEST(HtlcTx, RefusesACommitmentItWasNotBuiltFrom) {
    auto spec = base_spec(CommitmentFormat::StaticRemoteKey);
    add_htlc(spec, HtlcDirection::Offered, 50'000'000);
    auto commitment = build_commitment_tx(spec).value();
    auto other = spec;
    // The commitment's output still points at HTLC 0, which this spec no longer has, so the
    // builder has to refuse rather than read past the list.
    other.htlcs.clear();
    EXPECT_FALSE(build_htlc_txs(other, commitment));
    other = spec;
    // Here the HTLC exists, but its 40'000 sat does not match the 50'000 sat output.
    other.htlcs[0].amount_msat = 40'000'000;
    EXPECT_FALSE(build_htlc_txs(other, commitment));
}

TEST(TxSignatures, TheCounterpartysAnchorsSignatureOnlyChecksWithItsHashType) {
    auto spec = base_spec(CommitmentFormat::Anchors);
    add_htlc(spec, HtlcDirection::Received, 50'000'000);
    auto commitment = build_commitment_tx(spec).value();
    auto htlc_txs = build_htlc_txs(spec, commitment).value();
    ASSERT_EQ(htlc_txs.size(), 1u);
    const auto counterparty_key = key_from(8);
    auto signature =
        sign_htlc_tx(htlc_txs[0], CommitmentFormat::Anchors, Side::Counterparty, counterparty_key).value();
    EXPECT_TRUE(
        verify_htlc_tx(htlc_txs[0], CommitmentFormat::Anchors, Side::Counterparty, pub(8), signature));
    // Key and signature are right; the side alone differs, and with it the hash type, since the
    // holder signs with ALL.
    EXPECT_FALSE(verify_htlc_tx(htlc_txs[0], CommitmentFormat::Anchors, Side::Holder, pub(8), signature));
    EXPECT_FALSE(
        verify_htlc_tx(htlc_txs[0], CommitmentFormat::Anchors, Side::Counterparty, pub(7), signature));
    // SINGLE|ANYONECANPAY still covers our output: changing it breaks the signature.
    auto changed = htlc_txs[0];
    changed.tx.outputs[0].value -= 1;
    EXPECT_FALSE(verify_htlc_tx(changed, CommitmentFormat::Anchors, Side::Counterparty, pub(8), signature));
    // ... but a fee input added by the holder does not.
    changed = htlc_txs[0];
    // Appended, not put in front: SINGLE pairs an input with the output at its position, so the
    // HTLC input has to stay at 0.
    changed.tx.inputs.push_back({});
    EXPECT_TRUE(verify_htlc_tx(changed, CommitmentFormat::Anchors, Side::Counterparty, pub(8), signature));
}

TEST(TxSignatures, WitnessNeedsTheRightPreimageExactlyForSuccess) {
    auto spec = base_spec(CommitmentFormat::StaticRemoteKey);
    add_htlc(spec, HtlcDirection::Received, 50'000'000);
    add_htlc(spec, HtlcDirection::Offered, 60'000'000);
    const ln::crypto::Bytes32 preimage{7};
    // The received HTLC alone gets this hash; the offered one keeps its filler.
    spec.htlcs[0].payment_hash = ln::crypto::sha256(preimage);
    auto commitment = build_commitment_tx(spec).value();
    auto htlc_txs = build_htlc_txs(spec, commitment).value();
    ASSERT_EQ(htlc_txs.size(), 2u);
    // Zeros will do, since the calls below succeed or fail by the preimage and not by the
    // signatures.
    const ln::crypto::CompactSignature signature{};
    for (auto& tx : htlc_txs) {
        const bool success = tx.direction == HtlcDirection::Received;
        // A timeout transaction is locked until the HTLC expires, at add_htlc's default of 500; a
        // success transaction need not wait.
        EXPECT_EQ(tx.tx.lock_time, success ? 0u : 500u);
        EXPECT_EQ(add_htlc_witness(tx, spec.format, signature, signature, std::nullopt).has_value(),
                  !success);
        EXPECT_FALSE(add_htlc_witness(tx, spec.format, signature, signature, ln::crypto::Bytes32{}));
        // The timeout path refuses a preimage, so a caller cannot mix up the two paths unnoticed.
        EXPECT_EQ(add_htlc_witness(tx, spec.format, signature, signature, preimage).has_value(), success);
    }
}

TEST(TxSignatures, RefusesHighS) {
    auto commitment = build_commitment_tx(base_spec(CommitmentFormat::StaticRemoteKey)).value();
    const auto spec = base_spec(CommitmentFormat::StaticRemoteKey);
    auto signature = sign_funding_spend(commitment.tx, spec.funding, key_from(2)).value();
    // The low form has to pass first, so that the refusal at the end can be put down to the
    // changed s.
    ASSERT_TRUE(verify_funding_spend(commitment.tx, spec.funding, pub(2), signature));
    // s' = n - s is the same signature in its high form.
    static const std::array<std::uint8_t, 32> n = {
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
        0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48, 0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
        // A compact signature holds r in bytes 0 to 31 and s in 32 to 63, most significant first,
        // hence the walk from the end. If s ends in 0x50, 0x41 - 0x50 is -15, stored as 241 with a
        // borrow of 1 for the next byte.
        const int value = n[i] - signature[32 + i] - borrow;
        borrow = value < 0;
        signature[32 + i] = static_cast<std::uint8_t>(value + (borrow ? 256 : 0));
    }
    // Plain ECDSA accepts both forms; the verifier insists on the low one, as Bitcoin's relay
    // policy does.
    EXPECT_FALSE(verify_funding_spend(commitment.tx, spec.funding, pub(2), signature));
}

ClosingSpec closing_spec() {
    ClosingSpec spec;
    spec.funding = base_spec(CommitmentFormat::StaticRemoteKey).funding;
    // Each side has half a satoshi: rounding down gives 600'000 and 399'999, and the lost satoshi
    // joins the fee. With fee_sat at 1000 the transaction really pays 1001.
    spec.holder_amount_msat = 600'000'500;
    spec.counterparty_amount_msat = 399'999'500;
    spec.holder_script = ln::bitcoin::p2wpkh_script(pub(10));
    spec.counterparty_script = ln::bitcoin::p2wpkh_script(pub(11));
    spec.fee_sat = 1000;
    spec.fee_payer = Side::Holder;
    spec.dust_limit_sat = 546;
    return spec;
}

TEST(ClosingTx, PaysBothSidesInBip69OrderWithTheFeeFromThePayer) {
    auto spec = closing_spec();
    auto closing = build_closing_tx(spec).value();
    ASSERT_EQ(closing.tx.outputs.size(), 2u);
    EXPECT_EQ(closing.counterparty_output, 0u);  // the smaller value first
    EXPECT_EQ(closing.holder_output, 1u);
    EXPECT_EQ(closing.tx.outputs[1].value, 600'000u - 1000u);
    EXPECT_EQ(closing.tx.outputs[0].value, 399'999u);
    // A final sequence and a zero lock time let the closing transaction confirm without a wait.
    EXPECT_EQ(closing.tx.inputs[0].sequence, ln::bitcoin::SEQUENCE_FINAL);
    EXPECT_EQ(closing.tx.lock_time, 0u);

    // Moving the fee changes just the two values. The outputs are found through their recorded
    // positions, since their order depends on the amounts.
    spec.fee_payer = Side::Counterparty;
    closing = build_closing_tx(spec).value();
    EXPECT_EQ(closing.tx.outputs[*closing.counterparty_output].value, 399'999u - 1000u);
    EXPECT_EQ(closing.tx.outputs[*closing.holder_output].value, 600'000u);
}

TEST(ClosingTx, DropsDustAndOmittedOutputsKeepsOpReturn) {
    auto spec = closing_spec();
    spec.holder_amount_msat = 545'999;
    spec.counterparty_amount_msat = spec.funding.amount_sat * 1000 - spec.holder_amount_msat;
    // With the counterparty paying, the holder's 545 sat is dropped for its own size and not for
    // what a fee left of it.
    spec.fee_payer = Side::Counterparty;
    auto closing = build_closing_tx(spec).value();
    EXPECT_EQ(closing.tx.outputs.size(), 1u);
    EXPECT_EQ(closing.holder_output, std::nullopt);

    spec = closing_spec();
    // The flag drops the output although its 599'000 sat is far above dust.
    spec.omit_holder_output = true;
    closing = build_closing_tx(spec).value();
    EXPECT_EQ(closing.tx.outputs.size(), 1u);
    EXPECT_EQ(closing.counterparty_output, 0u);

    spec = closing_spec();
    // An OP_RETURN output can never be spent, so it is kept with a value of 0, the dust limit
    // notwithstanding, and the holder's amount is left to the fee.
    spec.holder_script = {ln::bitcoin::op::OP_RETURN};
    closing = build_closing_tx(spec).value();
    ASSERT_TRUE(closing.holder_output);
    EXPECT_EQ(closing.tx.outputs[*closing.holder_output].value, 0u);
}

TEST(ClosingTx, RefusesWhatCannotBePaid) {
    auto spec = closing_spec();
    // One more than the payer's 600'000 whole satoshis.
    spec.fee_sat = 600'001;
    EXPECT_FALSE(build_closing_tx(spec));
    spec = closing_spec();
    spec.counterparty_amount_msat += 1000;
    EXPECT_FALSE(build_closing_tx(spec));
    spec = closing_spec();
    // The counterparty is owed an output, yet there is no script to pay it to.
    spec.counterparty_script.clear();
    EXPECT_FALSE(build_closing_tx(spec));
    spec = closing_spec();
    // Above both amounts, so both outputs would go as dust and leave a transaction that pays no
    // one.
    spec.dust_limit_sat = 700'000;
    EXPECT_FALSE(build_closing_tx(spec));
}

TEST(ClosingTx, BothSignaturesCompleteTheFundingWitness) {
    auto spec = closing_spec();
    auto closing = build_closing_tx(spec).value();
    auto ours = sign_funding_spend(closing.tx, spec.funding, key_from(1)).value();
    auto theirs = sign_funding_spend(closing.tx, spec.funding, key_from(2)).value();
    EXPECT_TRUE(verify_funding_spend(closing.tx, spec.funding, pub(2), theirs));
    ASSERT_TRUE(add_funding_witness(closing.tx, spec.funding, ours, theirs));
    const auto& witness = closing.tx.inputs[0].witness;
    ASSERT_EQ(witness.size(), 4u);
    // CHECKMULTISIG takes one stack element more than it uses, and that one has to be empty.
    EXPECT_TRUE(witness[0].empty());
    const auto script = spec.funding.witness_script();
    // A P2WSH spend reveals its script as the last element, where it is matched against the hash
    // in the funding output.
    EXPECT_EQ(witness[3], std::vector<std::uint8_t>(script.begin(), script.end()));
    // The signature of the lesser key comes first.
    const bool ours_first = pub(1).bytes() < pub(2).bytes();
    // The witness wants DER with the hash type appended, whereas signing returns the compact form.
    auto der_ours = ln::crypto::signature_to_der(ours);
    der_ours.push_back(ln::bitcoin::SIGHASH_ALL);
    EXPECT_EQ(witness[ours_first ? 1 : 2], der_ours);
}

}  // namespace
