// Cooperative close (BOLT 2): shutdown, then closing_signed with fee_range until both sides sign
// the same closing transaction.
#include "bitcoin/script.hpp"
#include "channel/channel_machine.hpp"
#include "channel/closing_tx.hpp"
#include "channel/commitments.hpp"
#include "channel/machine_support.hpp"
#include "channel/tx_signatures.hpp"

#include <algorithm>

namespace ln::channel {
namespace {

using detail::fail_with;
using detail::send;

// A shutdown script must be one a closing transaction can pay to and relay: P2PKH, P2SH,
// P2WPKH, P2WSH, or a future witness version (option_shutdown_anysegwit).
bool is_acceptable_close_script(const std::vector<std::uint8_t>& script) {
    switch (bitcoin::classify(script)) {
        case bitcoin::ScriptType::P2pkh:
        case bitcoin::ScriptType::P2sh:
        case bitcoin::ScriptType::P2wpkh:
        case bitcoin::ScriptType::P2wsh:
        case bitcoin::ScriptType::P2tr: return true;
        default: break;
    }
    // Reached by scripts outside the listed types. Version 0 is excluded here, so a version 0
    // program passes only if the switch recognised it as P2WPKH or P2WSH.
    const auto program = bitcoin::witness_program(script);
    return program && program->version >= 1 && program->version <= 16 && program->program.size() >= 2 &&
           program->program.size() <= 40;
}

// Nothing of ours waits in the peer's commitment, and nothing is in flight either way.
bool is_clean(const ChannelState& s) { return s.updates.empty() && !s.awaiting_revoke(); }
// No HTLC left in either commitment: the closing transaction has only the two balances.
bool is_settled(const ChannelState& s) { return is_clean(s) && s.local.htlcs.empty() && s.remote.htlcs.empty(); }

// Witness of a 2-of-2 spend: item count, empty item, two signatures, the script.
constexpr std::uint64_t FUNDING_WITNESS_WEIGHT = 1 + 1 + 73 + 73 + 1 + 71;

// Describes the closing transaction from the signer's point of view: the signer is the holder, and
// for Party::Remote balances and scripts swap places. Both balances come from our own commitment,
// which is sound once no update is pending. Both shutdown scripts must be set, as they are
// dereferenced unchecked.
ClosingSpec closing_spec(const ChannelState& s, const ChannelKeys& keys, Party signer, std::uint64_t fee_sat,
                         std::uint64_t dust_limit_sat, bool omit_signer_output) {
    const bool local = signer == Party::Local;
    ClosingSpec spec;
    spec.funding = funding_for(s, keys, signer);
    spec.holder_amount_msat = local ? s.local.local_msat : s.local.remote_msat;
    spec.counterparty_amount_msat = local ? s.local.remote_msat : s.local.local_msat;
    const auto& ours = *s.shutdown.local_script;
    const auto& theirs = *s.shutdown.remote_script;
    spec.holder_script = local ? ours : theirs;
    spec.counterparty_script = local ? theirs : ours;
    spec.fee_sat = fee_sat;
    // The funder pays whoever signs. If we are the fundee and the peer signs, false == false makes
    // the holder, the peer, pay.
    spec.fee_payer = (s.is_funder == local) ? Side::Holder : Side::Counterparty;
    spec.dust_limit_sat = dust_limit_sat;
    spec.omit_holder_output = omit_signer_output;
    return spec;
}

// Builds the transaction with a fee of 0 just to measure it, then adds the 220 weight units of the
// funding witness. If it cannot be built, 700 stands in: at 253 sat/kw that is 920 * 253 / 1000 =
// 232 sat, rounded down.
std::uint64_t closing_fee_at(const ChannelState& s, const ChannelKeys& keys, std::uint32_t feerate) {
    auto tx = build_closing_tx(closing_spec(s, keys, Party::Local, 0, s.local_params.dust_limit_sat, false));
    const std::uint64_t weight = (tx ? tx->tx.weight() : 700) + FUNDING_WITNESS_WEIGHT;
    return weight * feerate / 1000;
}

struct FeeRange {
    std::uint64_t min = 0;
    std::uint64_t max = 0;
};

// What we accept. The funder pays: at least half the chain's estimate (a close that never
// confirms helps no one) and at most what its commitment pays now. The fundee takes any fee the
// funder can pay: refusing would leave only a force close, slower and dearer for both.
FeeRange our_fee_range(const ChannelState& s, const Context& ctx) {
    const std::uint32_t floor_rate =
        s.is_funder ? std::max(MIN_FEERATE_PER_KW, ctx.feerate_per_kw / 2) : MIN_FEERATE_PER_KW;
    FeeRange range;
    range.min = closing_fee_at(s, ctx.keys, floor_rate);
    // The funder's whole balance in satoshis bounds the fee on either side, because the fee comes
    // out of that balance alone.
    const std::uint64_t funder_sat = (s.is_funder ? s.local.local_msat : s.local.remote_msat) / 1000;
    if (s.is_funder) {
        // The ceiling rate is the higher of the commitment's feerate and the current estimate, so
        // a risen estimate still fits in the range.
        const std::uint32_t ceiling = std::max(s.local.feerate_per_kw, ctx.feerate_per_kw);
        range.max = std::max(range.min, closing_fee_at(s, ctx.keys, ceiling));
    } else {
        range.max = funder_sat;
    }
    // The cap comes first and the minimum follows it down, which keeps min <= max as std::clamp
    // requires of the callers. A funder with 200 sat left and a floor of 232 ends with 200..200.
    range.max = std::min(range.max, funder_sat);
    range.min = std::min(range.min, range.max);
    return range;
}

// The closing transaction the peer signed for `fee_sat`, among the variants BOLT 3 lets a signer
// build (its own dust limit, or its own output left out), with our dust limit as well.
std::optional<bitcoin::Transaction> find_signed_variant(const ChannelState& s, const ChannelKeys& keys,
                                                        std::uint64_t fee_sat,
                                                        const crypto::CompactSignature& signature) {
    // The message carries a fee and a signature but not the transaction, so up to four candidates
    // are rebuilt until the signature fits one. That exact transaction has to be returned: our
    // signature on another variant would not combine with the peer's.
    for (std::uint64_t dust : {s.remote_params.dust_limit_sat, s.local_params.dust_limit_sat}) {
        for (bool omit : {false, true}) {
            auto tx = build_closing_tx(closing_spec(s, keys, Party::Remote, fee_sat, dust, omit));
            if (!tx) continue;
            if (verify_funding_spend(tx->tx, funding_for(s, keys, Party::Local), s.remote_basepoints.funding_pubkey,
                                     signature))
                return tx->tx;
        }
    }
    return std::nullopt;
}

// Signs `tx` (the peer's signature already checked), completes it and hands it to the chain.
void finish_close(ChannelState& s, const Context& ctx, Outcome& out, bitcoin::Transaction tx,
                  const crypto::CompactSignature& their_signature, bool reply, std::uint64_t fee_sat) {
    // Signing and adding the witness come before any change to the shutdown state or phase, so a
    // failure here leaves no half-finished closing transaction recorded. Serialising must wait for
    // the witness, because closing_tx is what gets broadcast.
    const auto funding = funding_for(s, ctx.keys, Party::Local);
    auto ours = sign_funding_spend(tx, funding, ctx.keys.funding_key());
    if (!ours) {
        out.append(fail_with(s, ours.error().message));
        return;
    }
    if (auto done = add_funding_witness(tx, funding, *ours, their_signature); !done) {
        out.append(fail_with(s, done.error().message));
        return;
    }
    s.shutdown.closing_tx = tx.serialize();
    s.phase = Phase::Closing;
    out.persist = true;
    // With reply false the peer already holds our signature for this fee from our earlier
    // closing_signed.
    if (reply) {
        wire::ClosingSigned signed_msg;
        signed_msg.channel_id = s.channel_id;
        signed_msg.fee_satoshis = fee_sat;
        signed_msg.signature = *ours;
        send(s, out, signed_msg);
    }
    out.emit(BroadcastTx{TxKind::Closing, s.shutdown.closing_tx});
}

Outcome on_shutdown(ChannelState& s, const Context& ctx, const wire::Shutdown& m) {
    // After a reconnection the peer repeats its shutdown, perhaps after we already resumed
    // negotiating.
    if (s.phase == Phase::Negotiating && s.shutdown.remote_script == m.scriptpubkey) return {};
    // During Negotiating, a shutdown with a different script also ends here, since is_open covers
    // just AwaitingReady and Normal.
    if (!s.is_open()) return fail_with(s, "unexpected shutdown");
    if (!is_acceptable_close_script(m.scriptpubkey)) return fail_with(s, "shutdown refused: unsupported script");
    if (s.shutdown.remote_script && *s.shutdown.remote_script != m.scriptpubkey)
        return fail_with(s, "shutdown refused: the script changed");
    s.shutdown.remote_script = m.scriptpubkey;
    // The peer's shutdown counts as a request of our own, so advance_shutdown answers it now or,
    // if updates are still pending, on a later call.
    s.shutdown.close_requested = true;
    Outcome out;
    out.persist = true;
    detail::advance_shutdown(s, ctx, out);
    return out;
}

// Handles one round of fee negotiation: identify the transaction the peer signed, then finish,
// counter or fail. The signature is checked first, so a fee the peer did not validly sign for is
// neither recorded nor answered.
Outcome on_closing_signed(ChannelState& s, const Context& ctx, const wire::ClosingSigned& m) {
    if (s.phase != Phase::Negotiating) return fail_with(s, "unexpected closing_signed");
    auto tx = find_signed_variant(s, ctx.keys, m.fee_satoshis, m.signature);
    if (!tx) return fail_with(s, "closing_signed refused: the signature does not verify");
    s.shutdown.last_received_fee_sat = m.fee_satoshis;
    Outcome out;
    // The peer has accepted our last proposal. Before we have sent one the optional is empty and
    // compares unequal to any fee.
    if (s.shutdown.last_sent_fee_sat == m.fee_satoshis) {
        finish_close(s, ctx, out, std::move(*tx), m.signature, false, m.fee_satoshis);
        return out;
    }
    const FeeRange ours = our_fee_range(s, ctx);
    const bool acceptable = m.fee_satoshis >= ours.min && m.fee_satoshis <= ours.max;
    if (m.tlvs.fee_range) {
        const auto& theirs = *m.tlvs.fee_range;
        // The overlap of both ranges: ours 232..1000 and theirs 500..2000 give 500..1000. Checking
        // low > high first also keeps the clamp below valid.
        const std::uint64_t low = std::max(ours.min, theirs.min_fee_satoshis);
        const std::uint64_t high = std::min(ours.max, theirs.max_fee_satoshis);
        if (low > high)
            return fail_with(s, "the peer's closing fee range " + std::to_string(theirs.min_fee_satoshis) + ".." +
                                    std::to_string(theirs.max_fee_satoshis) + " sat does not meet ours (" +
                                    std::to_string(ours.min) + ".." + std::to_string(ours.max) + " sat)");
        if (acceptable) {
            finish_close(s, ctx, out, std::move(*tx), m.signature, true, m.fee_satoshis);
            return out;
        }
        // From here on only a fundee counters. With the ranges above, a proposal of 1200 is
        // answered with 1000.
        if (s.is_funder) return fail_with(s, "closing_signed refused: the fee is outside the agreed range");
        detail::send_closing_signed(s, ctx, out, std::clamp(m.fee_satoshis, low, high));
        return out;
    }
    // Without fee_range: take their fee when we can live with it, else meet them at our bound.
    if (acceptable) {
        finish_close(s, ctx, out, std::move(*tx), m.signature, true, m.fee_satoshis);
        return out;
    }
    const std::uint64_t counter = std::clamp(m.fee_satoshis, ours.min, ours.max);
    // Our bound would be the same as last time, so the peer has not moved far enough and another
    // round would repeat forever. With a maximum of 920, an offer of 2000 is countered with 920; a
    // following 1800 fails the channel.
    if (s.shutdown.last_sent_fee_sat == counter)
        return fail_with(s, "the peer insists on a closing fee of " + std::to_string(m.fee_satoshis) + " sat");
    detail::send_closing_signed(s, ctx, out, counter);
    return out;
}

}  // namespace

namespace detail {

// Signs our version of the closing transaction, with our dust limit and our output kept, and sends
// it. Nothing is recorded until the signature exists. The fee stored in last_sent_fee_sat is how
// on_closing_signed recognises an acceptance or a stalled negotiation.
void send_closing_signed(ChannelState& s, const Context& ctx, Outcome& out, std::uint64_t fee_sat) {
    auto tx = build_closing_tx(closing_spec(s, ctx.keys, Party::Local, fee_sat, s.local_params.dust_limit_sat, false));
    if (!tx) {
        out.append(fail_with(s, "cannot build the closing transaction: " + tx.error().message));
        return;
    }
    auto signature = sign_funding_spend(tx->tx, funding_for(s, ctx.keys, Party::Local), ctx.keys.funding_key());
    if (!signature) {
        out.append(fail_with(s, signature.error().message));
        return;
    }
    const FeeRange range = our_fee_range(s, ctx);
    s.shutdown.last_sent_fee_sat = fee_sat;
    out.persist = true;
    wire::ClosingSigned m;
    m.channel_id = s.channel_id;
    m.fee_satoshis = fee_sat;
    m.signature = *signature;
    // Widened where necessary so that the range we state always contains the fee we propose.
    m.tlvs.fee_range = wire::ClosingSignedTlvs::FeeRange{std::min(range.min, fee_sat), std::max(range.max, fee_sat)};
    send(s, out, m);
}

// Takes whichever shutdown steps are possible now and can be called again after any progress. One
// call may both send our shutdown and start the fee negotiation.
void advance_shutdown(ChannelState& s, const Context& ctx, Outcome& out) {
    if (!s.reestablished || !s.shutdown.close_requested || !s.shutdown.local_script) return;
    // HTLCs may still sit in the commitments at this point; only pending updates hold our shutdown
    // back. Setting local_sent prevents a second send from here and makes is_usable false.
    if (!s.shutdown.local_sent && is_clean(s)) {
        s.shutdown.local_sent = true;
        out.persist = true;
        wire::Shutdown m;
        m.channel_id = s.channel_id;
        m.scriptpubkey = *s.shutdown.local_script;
        send(s, out, m);
    }
    // Negotiation needs both shutdowns and no HTLC left. Requiring Normal means the phase change,
    // and with it the funder's opening proposal, happens once.
    if (!s.shutdown.remote_script || !s.shutdown.local_sent || s.phase != Phase::Normal || !is_settled(s)) return;
    s.phase = Phase::Negotiating;
    out.persist = true;
    // The funder speaks first; a fundee just changes phase and waits for closing_signed.
    if (s.is_funder) {
        const FeeRange range = our_fee_range(s, ctx);
        const std::uint64_t proposal =
            std::clamp(closing_fee_at(s, ctx.keys, ctx.feerate_per_kw), range.min, range.max);
        send_closing_signed(s, ctx, out, proposal);
    }
}

}  // namespace detail

// Reports through handled whether the message belonged to closing. Any other message leaves the
// state untouched and yields an empty outcome, so the caller can offer it elsewhere.
Outcome on_closing_message(ChannelState& s, const Context& ctx, const wire::Message& message, bool& handled) {
    handled = true;
    if (auto* m = std::get_if<wire::Shutdown>(&message)) return on_shutdown(s, ctx, *m);
    if (auto* m = std::get_if<wire::ClosingSigned>(&message)) return on_closing_signed(s, ctx, *m);
    handled = false;
    return {};
}

// Starts a close on the user's behalf. Each refusal returns before any field changes, so the
// channel carries on as it was.
Result<Outcome> request_close(ChannelState& s, const Context& ctx) {
    if (s.phase == Phase::Negotiating || s.phase == Phase::Closing) return fail("the channel is already closing");
    if (!s.is_open()) return fail("the channel is not open");
    // Also true when the peer asked first, because on_shutdown sets the same flag.
    if (s.shutdown.close_requested) return fail("the channel is already closing");
    if (!s.peer_connected) return fail("the peer is not connected; a cooperative close needs it online");
    s.shutdown.close_requested = true;
    Outcome out;
    // Persisted even if advance_shutdown sends nothing yet: the request may have to wait for
    // pending updates, and the stored flag is what carries it until then.
    out.persist = true;
    detail::advance_shutdown(s, ctx, out);
    return out;
}

Outcome on_closing_confirmed(ChannelState& s) {
    Outcome out;
    // A repeated confirmation, or one in another phase, returns an empty outcome, so ChannelClosed
    // is not emitted twice for one close.
    if (s.phase != Phase::Closing) return out;
    s.phase = Phase::Closed;
    out.persist = true;
    out.emit(ChannelClosed{});
    return out;
}

}  // namespace ln::channel
