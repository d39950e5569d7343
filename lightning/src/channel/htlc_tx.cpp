/*
 * Turns each HTLC output of a commitment into the unsigned transaction that spends it. One pass
 * over the outputs follows each HTLC role to its entry in the spec, checks the amount against that
 * entry, and takes the fee and lock time from its direction. Any mismatch fails the whole call, so
 * a caller never gets a partial list.
 */
#include "channel/htlc_tx.hpp"

#include "channel/fees.hpp"
#include "channel/scripts.hpp"

namespace ln::channel {

Result<std::vector<HtlcTx>> build_htlc_txs(const CommitmentSpec& spec, const CommitmentTx& commitment) {
    if (commitment.outputs.size() != commitment.tx.outputs.size()) {
        return fail("commitment outputs and their descriptions differ in number");
    }
    const auto commitment_txid = commitment.tx.txid();
    const auto delayed_script =
        to_local_script(spec.keys.revocation, spec.to_self_delay, spec.keys.holder_delayed);
    const auto delayed_output_script = bitcoin::p2wsh_script_for(delayed_script);

    std::vector<HtlcTx> result;
    for (std::size_t i = 0; i < commitment.outputs.size(); ++i) {
        const auto& role = commitment.outputs[i];
        if (role.kind != OutputKind::Htlc) continue;
        if (!role.htlc_index || *role.htlc_index >= spec.htlcs.size()) {
            return fail("commitment output refers to an HTLC the commitment does not have");
        }
        const auto& htlc = spec.htlcs[*role.htlc_index];
        const bool timeout = htlc.direction == HtlcDirection::Offered;
        const std::uint64_t fee = timeout ? htlc_timeout_fee_sat(spec.feerate_per_kw, spec.format)
                                          : htlc_success_fee_sat(spec.feerate_per_kw, spec.format);
        const std::uint64_t input_amount = commitment.tx.outputs[i].value;
        // The output holds whole satoshis, so the HTLC's msat amount is rounded down: 1,500,999
        // msat must match an output of 1500 sat. The fee check keeps the unsigned subtraction
        // below from wrapping.
        if (input_amount != htlc.amount_msat / 1000 || input_amount < fee) {
            return fail("commitment output does not match its HTLC");
        }

        HtlcTx out;
        out.htlc_index = *role.htlc_index;
        out.commitment_output = static_cast<std::uint32_t>(i);
        out.direction = htlc.direction;
        out.payment_hash = htlc.payment_hash;
        out.input_amount_sat = input_amount;
        out.input_witness_script = role.witness_script;
        out.tx.version = 2;
        out.tx.lock_time = timeout ? htlc.cltv_expiry : 0;
        bitcoin::TxIn input;
        input.prevout = {commitment_txid, out.commitment_output};
        // Version 2 makes the sequence a relative lock (BIP 68): 1 holds the spend back until the
        // commitment has one confirmation. Both values are below the final sequence, so lock_time
        // stays in force.
        input.sequence = spec.format == CommitmentFormat::Anchors ? 1 : 0;
        out.tx.inputs.push_back(std::move(input));
        out.tx.outputs.push_back({input_amount - fee, delayed_output_script});
        result.push_back(std::move(out));
    }
    return result;
}

}  // namespace ln::channel
