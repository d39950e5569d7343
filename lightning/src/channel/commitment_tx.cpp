/*
 * Turns a CommitmentSpec into the unsigned transaction of its holder, and hides the commitment
 * number in that transaction or reads it back. The builder first proves that balances and HTLCs
 * add up to the funding amount, then collects outputs as PendingOutput values that keep amount,
 * script and role together. HTLCs go in first, because their count sets the fee, and the fee
 * decides which balances still earn an output. Sorting comes last, so the transaction outputs and
 * their descriptions leave in the same order.
 */
#include "channel/commitment_tx.hpp"

#include "channel/fees.hpp"
#include "channel/output_order.hpp"
#include "channel/scripts.hpp"

namespace ln::channel {
namespace {

// 2.1e18, which still fits in 64 bits, so satoshi amounts up to MAX_MONEY can be multiplied by
// 1000 without wrapping.
constexpr std::uint64_t MAX_MSAT = bitcoin::MAX_MONEY * 1000;

// The whole channel must be accounted for: a value that leaks or invents millisatoshis is a
// bookkeeping bug upstream, and signing it would give money away.
Result<void> check_conservation(const CommitmentSpec& spec) {
    // Has to come before the comparison below, where amount_sat * 1000 could otherwise overflow
    // and match a wrong total.
    if (spec.funding.amount_sat > bitcoin::MAX_MONEY) {
        return fail("funding amount exceeds 21 million bitcoin");
    }
    std::uint64_t total = 0;
    auto add = [&total](std::uint64_t msat) {
        // Compares against the room left instead of adding first, so the sum itself cannot wrap
        // and total stays at or below MAX_MSAT.
        if (msat > MAX_MSAT || total > MAX_MSAT - msat) return false;
        total += msat;
        return true;
    };
    bool ok = add(spec.to_holder_msat) && add(spec.to_counterparty_msat);
    for (const auto& htlc : spec.htlcs) ok = ok && add(htlc.amount_msat);
    if (!ok || total != spec.funding.amount_sat * 1000) {
        return fail("commitment balances and HTLCs do not add up to the channel's funding amount");
    }
    return {};
}

// Stops at zero: 500 - 724 gives 0, where plain unsigned subtraction would give a huge balance.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

struct PendingOutput {
    bitcoin::TxOut txout;
    CommitmentOutput role;
    // Stays 0 for outputs that are not HTLCs; it only feeds the sort, as the tie-break between
    // otherwise equal HTLC outputs.
    std::uint32_t cltv_expiry = 0;
};

PendingOutput p2wsh_output(std::uint64_t value_sat, bitcoin::Script witness_script, OutputKind kind) {
    PendingOutput out;
    // The hash is taken from witness_script before the move below empties it; keep this order.
    out.txout = {value_sat, bitcoin::p2wsh_script_for(witness_script)};
    out.role.kind = kind;
    out.role.witness_script = std::move(witness_script);
    return out;
}

PendingOutput to_counterparty_output(const CommitmentSpec& spec, std::uint64_t value_sat) {
    if (spec.format == CommitmentFormat::Anchors) {
        return p2wsh_output(value_sat, anchors_to_remote_script(spec.keys.counterparty_payment),
                            OutputKind::ToCounterparty);
    }
    PendingOutput out;
    out.txout = {value_sat, bitcoin::p2wpkh_script(spec.keys.counterparty_payment)};
    out.role.kind = OutputKind::ToCounterparty;
    return out;
}

}  // namespace

bitcoin::Script ChannelFunding::witness_script() const {
    return funding_script(holder_key, counterparty_key);
}

std::uint64_t commitment_number_obscurer(const crypto::PublicKey& opener_payment_basepoint,
                                         const crypto::PublicKey& accepter_payment_basepoint) {
    // The opener's key is hashed first. Swapping the two gives another factor, and the numbers no
    // longer decode.
    std::vector<std::uint8_t> both(opener_payment_basepoint.bytes().begin(),
                                   opener_payment_basepoint.bytes().end());
    both.insert(both.end(), accepter_payment_basepoint.bytes().begin(),
                accepter_payment_basepoint.bytes().end());
    const auto digest = crypto::sha256(both);
    std::uint64_t factor = 0;
    // Reads the last six digest bytes as a big-endian number, so the factor never exceeds 48 bits.
    for (std::size_t i = 26; i < 32; ++i) factor = (factor << 8) | digest[i];
    return factor;
}

std::optional<std::uint64_t> commitment_number_of(const bitcoin::Transaction& tx,
                                                  std::uint64_t number_obscurer) {
    if (tx.inputs.size() != 1) return std::nullopt;
    const std::uint32_t sequence = tx.inputs[0].sequence;
    if ((tx.lock_time >> 24) != 0x20 || (sequence >> 24) != 0x80) return std::nullopt;
    // The sequence holds the upper 24 bits and the locktime the lower 24: sequence 0x80000001 with
    // locktime 0x20000002 gives 0x000001000002. The XOR that follows undoes the one in
    // build_commitment_tx.
    const std::uint64_t obscured = (std::uint64_t{sequence & 0xffffff} << 24) | (tx.lock_time & 0xffffff);
    return obscured ^ (number_obscurer & MAX_COMMITMENT_NUMBER);
}

Result<CommitmentTx> build_commitment_tx(const CommitmentSpec& spec) {
    // The mask applied further down would silently drop higher bits and make the transaction carry
    // a different number.
    if (spec.commitment_number > MAX_COMMITMENT_NUMBER) return fail("commitment number exceeds 48 bits");
    if (auto balanced = check_conservation(spec); !balanced) return std::unexpected(balanced.error());

    CommitmentTx result;
    std::vector<PendingOutput> pending;
    for (std::size_t i = 0; i < spec.htlcs.size(); ++i) {
        const auto& htlc = spec.htlcs[i];
        // A trimmed HTLC adds no output and no weight to the fee; its amount stays unspent and so
        // goes to the miners. The index is kept so that callers can still tell which HTLCs are
        // missing.
        if (is_trimmed(htlc.direction, htlc.amount_msat, spec.feerate_per_kw, spec.dust_limit_sat,
                       spec.format)) {
            result.trimmed_htlcs.push_back(i);
            continue;
        }
        auto out =
            p2wsh_output(htlc.amount_msat / 1000,
                         htlc_script(spec.format, htlc.direction, spec.keys.revocation, spec.keys.holder_htlc,
                                     spec.keys.counterparty_htlc, htlc.payment_hash, htlc.cltv_expiry),
                         OutputKind::Htlc);
        out.role.htlc_index = i;
        out.cltv_expiry = htlc.cltv_expiry;
        pending.push_back(std::move(out));
    }
    // Read while pending holds nothing but HTLC outputs; after the pushes below the size would
    // count the balances and anchors too.
    const std::size_t untrimmed_htlcs = pending.size();

    result.base_fee_sat = commitment_fee_sat(spec.feerate_per_kw, spec.format, untrimmed_htlcs);
    const std::uint64_t anchors_sat = spec.format == CommitmentFormat::Anchors ? 2 * ANCHOR_OUTPUT_SAT : 0;
    std::uint64_t to_holder_sat = spec.to_holder_msat / 1000;
    std::uint64_t to_counterparty_sat = spec.to_counterparty_msat / 1000;
    // A reference, so the subtraction changes whichever balance belongs to the funder. It must
    // happen before the dust tests, which look at what is left after the fee.
    std::uint64_t& funder_sat = spec.funder == Side::Holder ? to_holder_sat : to_counterparty_sat;
    funder_sat = saturating_sub(funder_sat, result.base_fee_sat + anchors_sat);

    // The test against zero matters when the dust limit is 0, where an empty balance would
    // otherwise get an output of no value.
    const bool has_to_holder = to_holder_sat >= spec.dust_limit_sat && to_holder_sat > 0;
    const bool has_to_counterparty = to_counterparty_sat >= spec.dust_limit_sat && to_counterparty_sat > 0;
    if (has_to_holder) {
        pending.push_back(
            p2wsh_output(to_holder_sat,
                         to_local_script(spec.keys.revocation, spec.to_self_delay, spec.keys.holder_delayed),
                         OutputKind::ToHolder));
    }
    if (has_to_counterparty) pending.push_back(to_counterparty_output(spec, to_counterparty_sat));
    if (spec.format == CommitmentFormat::Anchors) {
        // An anchor exists only if its side has a balance output or some HTLC is untrimmed. The
        // funder is charged for both anchors regardless, so the price of an omitted one ends up in
        // actual_fee_sat.
        if (has_to_holder || untrimmed_htlcs > 0) {
            pending.push_back(p2wsh_output(ANCHOR_OUTPUT_SAT, anchor_script(spec.funding.holder_key),
                                           OutputKind::HolderAnchor));
        }
        if (has_to_counterparty || untrimmed_htlcs > 0) {
            pending.push_back(p2wsh_output(ANCHOR_OUTPUT_SAT, anchor_script(spec.funding.counterparty_key),
                                           OutputKind::CounterpartyAnchor));
        }
    }

    std::vector<bitcoin::TxOut> txouts;
    std::vector<std::uint32_t> cltvs;
    // Both lists run parallel to pending, so an index returned by the sort also finds the matching
    // role.
    for (const auto& out : pending) {
        txouts.push_back(out.txout);
        cltvs.push_back(out.cltv_expiry);
    }
    const std::uint64_t obscured = (spec.commitment_number ^ spec.number_obscurer) & MAX_COMMITMENT_NUMBER;
    result.tx.version = 2;
    // With 0x20 on top, the locktime is at least 536,870,912 and is read as a Unix time, one that
    // passed in the 1980s, so it delays nothing.
    result.tx.lock_time = (std::uint32_t{0x20} << 24) | static_cast<std::uint32_t>(obscured & 0xffffff);
    bitcoin::TxIn input;
    input.prevout = spec.funding.outpoint;
    // The top byte 0x80 sets the bit that turns off BIP 68 relative locks, so the number bits
    // below are not taken for a delay.
    input.sequence = (std::uint32_t{0x80} << 24) | static_cast<std::uint32_t>(obscured >> 24);
    result.tx.inputs.push_back(std::move(input));
    std::uint64_t paid_out = 0;
    for (std::size_t index : sorted_output_order(txouts, cltvs)) {
        paid_out += pending[index].txout.value;
        // The moves empty the pending entry, which relies on every index coming up once.
        result.tx.outputs.push_back(std::move(pending[index].txout));
        result.outputs.push_back(std::move(pending[index].role));
    }
    // Only anchors can do this: they are paid whatever the funder has left.
    if (paid_out > spec.funding.amount_sat) return fail("the funder cannot pay for the anchor outputs");
    // The check above keeps this from wrapping. With 1,000,000 sat funded, balances of 999,999,500
    // and 500 msat and a base fee of 724 paid by the larger side, that side gets 999,275 and the
    // other rounds to 0, so the actual fee is 725.
    result.actual_fee_sat = spec.funding.amount_sat - paid_out;
    return result;
}

}  // namespace ln::channel
