/*
 * Validates the closing terms, charges the fee, picks the outputs and sorts them into an unsigned
 * transaction spending the funding outpoint. Each candidate output carries its side, so the result
 * can still report where that side's output landed after sorting. Failures return before any
 * transaction is assembled.
 */
#include "channel/closing_tx.hpp"

#include "channel/output_order.hpp"

namespace ln::channel {
namespace {

bool is_op_return(const bitcoin::Script& script) {
    return !script.empty() && script[0] == bitcoin::op::OP_RETURN;
}

}  // namespace

Result<ClosingTx> build_closing_tx(const ClosingSpec& spec) {
    // This cap keeps the product below in 64 bits: 2.1e15 sat becomes 2.1e18 msat.
    if (spec.funding.amount_sat > bitcoin::MAX_MONEY) {
        return fail("funding amount exceeds 21 million bitcoin");
    }
    const std::uint64_t channel_msat = spec.funding.amount_sat * 1000;
    // The first test keeps the subtraction from wrapping; comparing with the difference avoids a
    // sum that could overflow.
    if (spec.holder_amount_msat > channel_msat ||
        spec.counterparty_amount_msat != channel_msat - spec.holder_amount_msat) {
        return fail("closing balances do not add up to the channel's funding amount");
    }
    if (spec.holder_script.empty() || spec.counterparty_script.empty()) {
        return fail("a closing script is empty");
    }

    // Each side rounds separately, so 1,500 and 998,500 msat of 1,000 sat give 1 and 998; the lost
    // satoshi goes to fees.
    std::uint64_t holder_sat = spec.holder_amount_msat / 1000;
    std::uint64_t counterparty_sat = spec.counterparty_amount_msat / 1000;
    // A reference, so the deduction reaches the amount passed to consider.
    std::uint64_t& payer_sat = spec.fee_payer == Side::Holder ? holder_sat : counterparty_sat;
    if (payer_sat < spec.fee_sat) return fail("the closing fee exceeds the balance of the side paying it");
    payer_sat -= spec.fee_sat;

    struct Candidate {
        bitcoin::TxOut txout;
        Side side;
    };
    std::vector<Candidate> candidates;
    auto consider = [&](std::uint64_t amount_sat, const bitcoin::Script& script, Side side) {
        if (is_op_return(script)) {
            candidates.push_back({{0, script}, side});
        } else if (amount_sat >= spec.dust_limit_sat && amount_sat > 0) {
            // A balance equal to the limit stays; the zero test matters when the limit is 0.
            candidates.push_back({{amount_sat, script}, side});
        }
    };
    if (!spec.omit_holder_output) consider(holder_sat, spec.holder_script, Side::Holder);
    consider(counterparty_sat, spec.counterparty_script, Side::Counterparty);
    if (candidates.empty()) return fail("no output of the closing transaction is above the dust limit");

    std::vector<bitcoin::TxOut> txouts;
    for (const auto& c : candidates) txouts.push_back(c.txout);
    const std::vector<std::uint32_t> no_cltv(txouts.size(), 0);

    ClosingTx result;
    result.tx.version = 2;
    result.tx.lock_time = spec.lock_time;
    bitcoin::TxIn input;
    input.prevout = spec.funding.outpoint;
    input.sequence = spec.sequence;
    result.tx.inputs.push_back(std::move(input));
    // txouts follows candidate order, so each index fits both lists.
    for (std::size_t index : sorted_output_order(txouts, no_cltv)) {
        const auto position = static_cast<std::uint32_t>(result.tx.outputs.size());
        (candidates[index].side == Side::Holder ? result.holder_output : result.counterparty_output) =
            position;
        result.tx.outputs.push_back(std::move(candidates[index].txout));
    }
    return result;
}

}  // namespace ln::channel
