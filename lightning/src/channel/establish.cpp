// Channel establishment v1 (BOLT 2): open_channel, accept_channel, funding_created,
// funding_signed, channel_ready, both as funder and as fundee.
#include "channel/amounts.hpp"
#include "channel/channel_machine.hpp"
#include "channel/commitments.hpp"
#include "channel/machine_support.hpp"
#include "channel/peer_feerate.hpp"
#include "channel/scripts.hpp"

namespace ln::channel {
namespace {

using detail::fail_with;
using detail::send;

std::string sat(std::uint64_t v) { return std::to_string(v) + " sat"; }

// The first commitment (BOLT 2): the funder's amount pays its fee (with anchors, both anchors)
// and keeps the reserve the fundee asked of it on top; and at least one side has more than the
// reserve asked of it, something it can spend.
std::optional<std::string> check_first_commitment(const ChannelState& s) {
    // A push above the channel amount leaves funder_msat empty instead of wrapping around to a
    // huge balance, so it is refused before the fee and reserve are compared with it.
    const auto channel_msat = checked_mul(s.funding_sat, 1000);
    const auto funder_msat = channel_msat ? checked_sub(*channel_msat, s.push_msat) : std::nullopt;
    if (!funder_msat) return "push_msat is above the channel amount";
    const std::uint64_t fee_msat = funder_fee_sat(s.format, s.local.feerate_per_kw) * 1000;
    const auto reserve_of = [&](bool funder) {
        // Each side keeps the reserve the other asked of it.
        const bool ours = funder == s.is_funder;
        // A reserve too large to express in msat becomes the maximum, which no balance can exceed,
        // so an absurd value leads to a refusal and not to a small wrapped reserve.
        return checked_mul(ours ? s.remote_params.channel_reserve_sat : s.local_params.channel_reserve_sat, 1000)
            .value_or(UINT64_MAX);
    };
    const std::uint64_t funder_reserve = reserve_of(true);
    const auto needed = checked_add(fee_msat, funder_reserve);
    if (!needed || *funder_msat < *needed)
        return "the funder's " + std::to_string(*funder_msat / 1000) + " sat cannot pay the first commitment's fee of " +
               sat(fee_msat / 1000) + " and keep its reserve of " + sat(funder_reserve / 1000);
    const std::uint64_t to_funder = *funder_msat - fee_msat;
    // The test above lets the funder end exactly at its reserve. With 2000 sat, a fee of 1000 and
    // a reserve of 1000, to_funder is 1000 and nothing is spendable; the channel is then accepted
    // only if the push is above the fundee's own reserve.
    if (to_funder <= funder_reserve && s.push_msat <= reserve_of(false))
        return "neither side of the first commitment has more than its channel reserve";
    return std::nullopt;
}

SideParams params_of(const wire::OpenChannel& m) {
    return {m.dust_limit_satoshis, m.max_htlc_value_in_flight_msat, m.channel_reserve_satoshis,
            m.htlc_minimum_msat,  m.to_self_delay,                 m.max_accepted_htlcs};
}
SideParams params_of(const wire::AcceptChannel& m) {
    return {m.dust_limit_satoshis, m.max_htlc_value_in_flight_msat, m.channel_reserve_satoshis,
            m.htlc_minimum_msat,  m.to_self_delay,                 m.max_accepted_htlcs};
}

// Both sides' first commitments (number 0): the fundee starts with the push, the funder with the
// rest.
void set_first_commitments(ChannelState& s, const crypto::PublicKey& local_first_point,
                           const crypto::PublicKey& remote_first_point, std::uint32_t feerate) {
    // Cannot wrap: open_channel and accept_channel both refuse a push above the channel amount
    // before a state exists. For 100 000 sat with a push of 10 000 000 msat, the funder gets 90
    // 000 000 msat and the fundee 10 000 000.
    const std::uint64_t funder_msat = s.funding_sat * 1000 - s.push_msat;
    // local_msat is our balance and remote_msat the peer's on both commitments, whoever holds
    // them, so the two get identical amounts and differ in their points.
    for (Commitment* c : {&s.local, &s.remote}) {
        c->number = 0;
        c->feerate_per_kw = feerate;
        c->local_msat = s.is_funder ? funder_msat : s.push_msat;
        c->remote_msat = s.is_funder ? s.push_msat : funder_msat;
    }
    s.local.point = local_first_point;
    s.remote.point = remote_first_point;
}

// The funder's second step: checks the peer's terms against ours, stores its keys and asks the
// caller for a funding transaction, which comes back through funding_ready. Nothing is persisted
// yet, since no money is committed.
Outcome on_accept(ChannelState& s, const Context& ctx, const wire::AcceptChannel& m) {
    if (s.phase != Phase::OpenSent) return fail_with(s, "unexpected accept_channel");
    // Stored before the checks because check_first_commitment reads the peer's reserve from the
    // state.
    s.remote_params = params_of(m);
    if (auto problem = check_peer_params(s.remote_params, s.local_params, s.funding_sat))
        return fail_with(s, "accept_channel refused: " + *problem);
    if (m.minimum_depth > MAX_PEER_MINIMUM_DEPTH)
        return fail_with(s, "accept_channel refused: minimum_depth " + std::to_string(m.minimum_depth) +
                                " is above our limit of " + std::to_string(MAX_PEER_MINIMUM_DEPTH));
    if (m.tlvs.channel_type) {
        const auto type = parse_channel_type(m.tlvs.channel_type->type_);
        if (!type || type->format != s.format || type->scid_alias != s.scid_alias)
            return fail_with(s, "accept_channel refused: channel_type differs from ours");
    } else {
        // We always name the type we open: an answer without one has not agreed to it.
        return fail_with(s, "accept_channel refused: no channel_type");
    }
    // open_channel could only test the fee against the reserve we ask of the peer. The reserve the
    // peer asks of us is known from here on, so the affordability check is made again with it.
    if (auto problem = check_first_commitment(s)) return fail_with(s, "accept_channel refused: " + *problem);
    // Zero-conf is not offered: the channel is never used before its funding confirms.
    s.minimum_depth = std::max<std::uint32_t>(m.minimum_depth, 1);
    // Must be set before NeedFunding is emitted: the funding script is built from the peer's
    // funding key as well as ours.
    s.remote_basepoints = {m.funding_pubkey, m.revocation_basepoint, m.payment_basepoint,
                           m.delayed_payment_basepoint, m.htlc_basepoint};
    // The point of the peer's commitment 0, kept until funding_ready builds and signs that
    // commitment.
    s.remote.point = m.first_per_commitment_point;
    s.phase = Phase::FundingNeeded;
    Outcome out;
    out.emit(NeedFunding{funding_output_script(s, ctx.keys), s.funding_sat});
    return out;
}

// The fundee's step: with the outpoint known, both first commitments can be built. The peer's
// signature on ours is checked before we sign theirs, and the result is persisted along with the
// reply that carries our signature.
Outcome on_funding_created(ChannelState& s, const Context& ctx, const wire::FundingCreated& m) {
    if (s.phase != Phase::AcceptSent) return fail_with(s, "unexpected funding_created");
    // Set before any signature work, because the commitment transactions spend this outpoint and
    // the channel id is derived from it.
    s.funding_outpoint = {m.funding_txid, m.funding_output_index};
    auto first_point = local_point(ctx.keys, 0);
    if (!first_point) return fail_with(s, first_point.error().message);
    set_first_commitments(s, *first_point, s.remote.point, s.local.feerate_per_kw);
    // The HTLC signature list is empty because commitment 0 carries no HTLCs.
    if (auto ok = verify_local_commitment(s, ctx.keys, s.local, CommitmentSignatures{m.signature, {}}); !ok)
        return fail_with(s, "funding_created refused: " + ok.error().message);
    s.local.signature = m.signature;
    auto signatures = sign_remote_commitment(s, ctx.keys, s.remote);
    if (!signatures) return fail_with(s, signatures.error().message);
    s.remote.signature = signatures->commitment;
    // Replaces the temporary id used since open_channel; funding_signed is the first message to
    // carry the final one.
    s.channel_id = channel_id_from_outpoint(s.funding_outpoint);
    s.phase = Phase::AwaitingReady;
    // Restarts the count that on_block uses for the funding timeout: the wait runs from here, not
    // from the time the channel was opened.
    s.created_height = ctx.block_height;
    Outcome out;
    out.persist = true;
    wire::FundingSigned reply;
    reply.channel_id = s.channel_id;
    reply.signature = signatures->commitment;
    send(s, out, reply);
    return out;
}

// Completes the funder's side. The first commitments were already filled in by funding_ready, so
// the signature can be checked directly; a bad one fails the channel while the funding transaction
// is still unbroadcast.
Outcome on_funding_signed(ChannelState& s, const Context& ctx, const wire::FundingSigned& m) {
    if (s.phase != Phase::FundingCreatedSent) return fail_with(s, "unexpected funding_signed");
    if (auto ok = verify_local_commitment(s, ctx.keys, s.local, CommitmentSignatures{m.signature, {}}); !ok)
        return fail_with(s, "funding_signed refused: " + ok.error().message);
    s.local.signature = m.signature;
    s.phase = Phase::AwaitingReady;
    Outcome out;
    out.persist = true;
    // Only now, with the peer's signature on our commitment stored, may the money go in.
    out.emit(BroadcastTx{TxKind::Funding, s.funding_tx});
    return out;
}

// Records the peer's half of the readiness handshake. Our half is sent by on_funding_depth, and
// the two may come in either order; become_normal_if_ready opens the channel when both are there.
Outcome on_channel_ready(ChannelState& s, const Context& ctx, const wire::ChannelReady& m) {
    if (s.phase == Phase::Normal || s.phase == Phase::Negotiating) return {};  // redundant after reconnection
    if (s.phase != Phase::AwaitingReady) return fail_with(s, "unexpected channel_ready");
    Outcome out;
    // A repeat while we still wait for our own confirmations changes nothing: the point and alias
    // of the first message are kept.
    if (s.ready_received) return out;
    s.ready_received = true;
    // The peer's point for its commitment 1. Its point for commitment 0 stays in remote.point, as
    // that commitment is still the current one.
    s.remote_next_point = m.second_per_commitment_point;
    if (m.tlvs.short_channel_id) s.remote_alias = m.tlvs.short_channel_id->alias;
    out.persist = true;
    detail::become_normal_if_ready(s, out);
    (void)ctx;
    return out;
}

}  // namespace

namespace detail {

// Announces our point for commitment 1, which the peer needs before it can sign our next
// commitment; commitment 0 used the point sent in open_channel or accept_channel. The caller sets
// ready_sent, not this function.
void send_channel_ready(ChannelState& s, const Context& ctx, Outcome& out) {
    auto second = local_point(ctx.keys, 1);
    if (!second) {
        // The failure is added to the caller's outcome, so whatever was gathered there before is
        // still delivered.
        out.append(fail_with(s, second.error().message));
        return;
    }
    wire::ChannelReady ready;
    ready.channel_id = s.channel_id;
    ready.second_per_commitment_point = *second;
    ready.tlvs.short_channel_id = wire::ChannelReadyTlvs::ShortChannelId{s.local_alias};
    send(s, out, ready);
}

// Called after either half of the handshake, by on_channel_ready and on_funding_depth. The phase
// test makes ChannelOpened fire once: a second call finds the channel already Normal and does
// nothing.
void become_normal_if_ready(ChannelState& s, Outcome& out) {
    if (s.phase != Phase::AwaitingReady || !s.ready_sent || !s.ready_received) return;
    s.phase = Phase::Normal;
    out.persist = true;
    out.emit(ChannelOpened{});
}

}  // namespace detail

// Dispatches the messages that need an existing channel; open_channel is not among them, as
// accept_channel creates the state for it. handled stays true when a handler refuses the message,
// and turns false only for other message types, leaving the state untouched.
Outcome on_establish_message(ChannelState& s, const Context& ctx, const wire::Message& message, bool& handled) {
    handled = true;
    if (auto* m = std::get_if<wire::AcceptChannel>(&message)) return on_accept(s, ctx, *m);
    if (auto* m = std::get_if<wire::FundingCreated>(&message)) return on_funding_created(s, ctx, *m);
    if (auto* m = std::get_if<wire::FundingSigned>(&message)) return on_funding_signed(s, ctx, *m);
    if (auto* m = std::get_if<wire::ChannelReady>(&message)) return on_channel_ready(s, ctx, *m);
    handled = false;
    return {};
}

Result<void> check_open_amounts(std::uint64_t funding_sat, std::uint64_t push_msat) {
    if (funding_sat < MIN_FUNDING_SAT || funding_sat > MAX_FUNDING_SAT)
        return fail("a channel must hold between " + sat(MIN_FUNDING_SAT) + " and " + sat(MAX_FUNDING_SAT) +
                    " (asked: " + sat(funding_sat) + ")");
    // The range test comes first, so the product is formed only from an amount within the limits.
    // A push equal to the whole amount passes here; the fee and reserve test in open_channel is
    // stricter.
    if (push_msat > funding_sat * 1000)
        return fail("the push of " + std::to_string(push_msat) + " msat is more than the channel holds");
    return {};
}

// Builds the funder's state and the open_channel message from the same values, so that what the
// peer is told and what we later check against cannot differ. An error leaves no state behind.
Result<std::pair<ChannelState, Outcome>> open_channel(const OpenRequest& r, const Context& ctx) {
    if (auto amounts = check_open_amounts(r.funding_sat, r.push_msat); !amounts) return std::unexpected(amounts.error());
    auto first_point = local_point(ctx.keys, 0);
    if (!first_point) return std::unexpected(first_point.error());

    ChannelState s;
    s.phase = Phase::OpenSent;
    s.channel_id = r.temporary_channel_id;
    s.user_channel_id = r.user_channel_id;
    s.peer = r.peer;
    s.chain_hash = r.chain_hash;
    s.key_index = ctx.keys.channel_index();
    s.is_funder = true;
    s.announce = r.announce;
    s.format = r.format;
    // An announced channel drops the alias option, the combination accept_channel refuses from a
    // peer.
    s.scid_alias = r.scid_alias && !r.announce;
    s.funding_sat = r.funding_sat;
    s.push_msat = r.push_msat;
    // The peer's dust limit, which accept_channel passes in this place, is not known yet, hence
    // the zero.
    s.local_params = our_params(r.funding_sat, 0, ctx.to_self_delay);
    s.local_alias = r.local_alias;
    s.shutdown.local_script = std::vector<std::uint8_t>(r.close_script.begin(), r.close_script.end());
    // Only the local commitment's feerate is set now. It is the one proposed to the peer, and
    // set_first_commitments later copies it to both sides.
    s.local.feerate_per_kw = std::clamp(ctx.feerate_per_kw, MIN_FEERATE_PER_KW, MAX_FEERATE_PER_KW);
    s.local.point = *first_point;
    s.created_height = ctx.block_height;
    s.peer_connected = true;
    s.reestablished = true;

    const std::uint64_t fee_sat = funder_fee_sat(s.format, s.local.feerate_per_kw);
    // The subtraction cannot wrap, because check_open_amounts has bounded the push. Without
    // anchors, a feerate of 2500 gives 724 × 2500 / 1000 = 1810 sat of fee; with a reserve of 1000
    // the funder must then keep at least 2810 sat after the push.
    if (r.funding_sat * 1000 - r.push_msat < (fee_sat + s.local_params.channel_reserve_sat) * 1000)
        return fail("a channel of " + sat(r.funding_sat) + " with a push of " + std::to_string(r.push_msat) +
                    " msat leaves too little for the commitment fee of " + sat(fee_sat) + " and the reserve");

    const auto base = ctx.keys.basepoints();
    wire::OpenChannel open;
    open.chain_hash = r.chain_hash;
    open.temporary_channel_id = r.temporary_channel_id;
    open.funding_satoshis = r.funding_sat;
    open.push_msat = r.push_msat;
    open.dust_limit_satoshis = s.local_params.dust_limit_sat;
    open.max_htlc_value_in_flight_msat = s.local_params.max_htlc_value_in_flight_msat;
    open.channel_reserve_satoshis = s.local_params.channel_reserve_sat;
    open.htlc_minimum_msat = s.local_params.htlc_minimum_msat;
    open.feerate_per_kw = s.local.feerate_per_kw;
    open.to_self_delay = s.local_params.to_self_delay;
    open.max_accepted_htlcs = s.local_params.max_accepted_htlcs;
    open.funding_pubkey = base.funding_pubkey;
    open.revocation_basepoint = base.revocation_basepoint;
    open.payment_basepoint = base.payment_basepoint;
    open.delayed_payment_basepoint = base.delayed_payment_basepoint;
    open.htlc_basepoint = base.htlc_basepoint;
    open.first_per_commitment_point = *first_point;
    // Bit 0 asks for the channel to be announced; accept_channel reads the same bit.
    open.channel_flags = r.announce ? 1 : 0;
    open.tlvs.upfront_shutdown_script = wire::OpenChannelTlvs::UpfrontShutdownScript{};
    // Always sent, since on_accept refuses an answer that does not repeat the same type.
    open.tlvs.channel_type = wire::OpenChannelTlvs::ChannelType{channel_type_bits(s.format, s.scid_alias)};
    Outcome out;
    detail::send(s, out, open);
    return std::pair{std::move(s), std::move(out)};
}

// The fundee's first step: every check is made on the peer's message or on a local state, so a
// refusal returns an error and leaves no channel behind. On success the caller receives the new
// state, waiting for funding_created, and the reply to send.
Result<std::pair<ChannelState, Outcome>> accept_channel(const wire::OpenChannel& m, const InboundOpen& in,
                                                        const Context& ctx) {
    const auto refuse = [](const std::string& why) { return fail("open_channel refused: " + why); };
    if (m.chain_hash != in.chain_hash) return refuse("the channel is for another chain");
    if (m.funding_satoshis < MIN_FUNDING_SAT || m.funding_satoshis > MAX_FUNDING_SAT)
        return refuse("funding_satoshis " + std::to_string(m.funding_satoshis) + " is outside " +
                      std::to_string(MIN_FUNDING_SAT) + ".." + std::to_string(MAX_FUNDING_SAT));
    if (m.push_msat > m.funding_satoshis * 1000) return refuse("push_msat is above the channel amount");

    // The type used when the peer names none: the commitment format follows from the features both
    // sides offer, without an alias. A channel_type in the message overrides it entirely.
    ChannelType type{in.both_offer_anchors ? CommitmentFormat::Anchors : CommitmentFormat::StaticRemoteKey, false};
    if (m.tlvs.channel_type) {
        auto asked = parse_channel_type(m.tlvs.channel_type->type_);
        if (!asked) return refuse("channel_type is not one we support");
        type = *asked;
    }
    // Comes after the type is settled, because the feerate check depends on the commitment format.
    if (auto problem = check_peer_feerate(m.feerate_per_kw, ctx.feerate_per_kw, type.format))
        return refuse("feerate_per_kw " + *problem);
    const bool announce = (m.channel_flags & 1) != 0;
    if (announce && type.scid_alias) return refuse("option_scid_alias is for private channels only");

    auto first_point = local_point(ctx.keys, 0);
    if (!first_point) return std::unexpected(first_point.error());
    ChannelState s;
    s.phase = Phase::AcceptSent;
    s.channel_id = m.temporary_channel_id;
    s.user_channel_id = in.user_channel_id;
    s.peer = in.peer;
    s.chain_hash = in.chain_hash;
    s.key_index = ctx.keys.channel_index();
    s.is_funder = false;
    s.announce = announce;
    s.format = type.format;
    s.scid_alias = type.scid_alias;
    s.funding_sat = m.funding_satoshis;
    s.push_msat = m.push_msat;
    s.remote_params = params_of(m);
    // Takes the peer's dust limit into account, so the peer's parameters are read first;
    // check_peer_params then compares the two sets.
    s.local_params = our_params(m.funding_satoshis, m.dust_limit_satoshis, ctx.to_self_delay);
    if (auto problem = check_peer_params(s.remote_params, s.local_params, s.funding_sat)) return refuse(*problem);
    s.remote_basepoints = {m.funding_pubkey, m.revocation_basepoint, m.payment_basepoint,
                           m.delayed_payment_basepoint, m.htlc_basepoint};
    // The funder chooses the feerate. It is held here until on_funding_created puts it on both
    // commitments.
    s.local.feerate_per_kw = m.feerate_per_kw;
    s.remote.point = m.first_per_commitment_point;
    s.local.point = *first_point;
    s.minimum_depth = announce ? OUR_MINIMUM_DEPTH_ANNOUNCED : OUR_MINIMUM_DEPTH;
    s.local_alias = in.local_alias;
    s.shutdown.local_script = std::vector<std::uint8_t>(in.close_script.begin(), in.close_script.end());
    s.created_height = ctx.block_height;
    s.peer_connected = true;
    s.reestablished = true;
    // Here the funder is the peer, so its reserve is the one we ask for in local_params; that is
    // why our parameters and the feerate must be in the state by now.
    if (auto problem = check_first_commitment(s)) return refuse(*problem);

    const auto base = ctx.keys.basepoints();
    wire::AcceptChannel accept;
    accept.temporary_channel_id = m.temporary_channel_id;
    accept.dust_limit_satoshis = s.local_params.dust_limit_sat;
    accept.max_htlc_value_in_flight_msat = s.local_params.max_htlc_value_in_flight_msat;
    accept.channel_reserve_satoshis = s.local_params.channel_reserve_sat;
    accept.htlc_minimum_msat = s.local_params.htlc_minimum_msat;
    accept.minimum_depth = s.minimum_depth;
    accept.to_self_delay = s.local_params.to_self_delay;
    accept.max_accepted_htlcs = s.local_params.max_accepted_htlcs;
    accept.funding_pubkey = base.funding_pubkey;
    accept.revocation_basepoint = base.revocation_basepoint;
    accept.payment_basepoint = base.payment_basepoint;
    accept.delayed_payment_basepoint = base.delayed_payment_basepoint;
    accept.htlc_basepoint = base.htlc_basepoint;
    accept.first_per_commitment_point = *first_point;
    accept.tlvs.upfront_shutdown_script = wire::AcceptChannelTlvs::UpfrontShutdownScript{};
    // Echoes the exact type bits the peer sent, and only if it sent any.
    if (m.tlvs.channel_type) accept.tlvs.channel_type = wire::AcceptChannelTlvs::ChannelType{m.tlvs.channel_type->type_};
    Outcome out;
    detail::send(s, out, accept);
    return std::pair{std::move(s), std::move(out)};
}

// Continues after NeedFunding: checks that the transaction pays this channel, signs the peer's
// first commitment and sends funding_created. The transaction is stored but not broadcast;
// on_funding_signed releases it.
Outcome funding_ready(ChannelState& s, const Context& ctx, const bitcoin::Transaction& funding_tx,
                      std::uint32_t output_index) {
    if (s.phase != Phase::FundingNeeded) return fail_with(s, "the funding transaction came at the wrong time");
    const auto script = funding_output_script(s, ctx.keys);
    // The index is tested first, so the output is read only if it exists. Value and script must
    // both match exactly: the commitments are signed for this amount and script.
    if (output_index >= funding_tx.outputs.size() || funding_tx.outputs[output_index].value != s.funding_sat ||
        funding_tx.outputs[output_index].script_pubkey != script)
        return fail_with(s, "the funding transaction does not pay the channel");
    // Saved before channel_id is overwritten below, because funding_created must still name the
    // channel by its temporary id.
    const ChannelId temporary_id = s.channel_id;
    s.funding_outpoint = {funding_tx.txid(), output_index};
    s.funding_tx = funding_tx.serialize();
    set_first_commitments(s, s.local.point, s.remote.point, s.local.feerate_per_kw);
    auto signatures = sign_remote_commitment(s, ctx.keys, s.remote);
    if (!signatures) return fail_with(s, signatures.error().message);
    s.remote.signature = signatures->commitment;
    s.channel_id = channel_id_from_outpoint(s.funding_outpoint);
    s.phase = Phase::FundingCreatedSent;
    Outcome out;
    out.persist = true;
    wire::FundingCreated created;
    created.temporary_channel_id = temporary_id;
    created.funding_txid = s.funding_outpoint.txid;
    created.funding_output_index = static_cast<std::uint16_t>(output_index);
    created.signature = signatures->commitment;
    send(s, out, created);
    return out;
}

Outcome funding_failed(ChannelState& s, const std::string& reason) { return fail_with(s, reason); }

// Takes each new confirmation count of the funding and sends channel_ready once the depth is
// enough. With a minimum_depth of 3, counts of 1 and 2 are only recorded; at 3 the message goes
// out.
Outcome on_funding_depth(ChannelState& s, const Context& ctx, std::uint32_t confirmations,
                         std::optional<std::uint64_t> short_channel_id) {
    Outcome out;
    if (!s.is_open() && s.phase != Phase::Negotiating) return out;
    // Compared before the new values are stored; afterwards the difference would be lost and the
    // change not persisted.
    if (s.funding_confirmations != confirmations || s.short_channel_id != short_channel_id) out.persist = true;
    s.funding_confirmations = confirmations;
    // At zero confirmations the earlier id is kept, so a funding that was once in a block and then
    // reorganised out is still told apart from one never seen; on_block, for a failed channel, and
    // forget_unfunded rely on that.
    if (confirmations > 0) s.short_channel_id = short_channel_id;
    if (s.phase == Phase::AwaitingReady && !s.ready_sent && confirmations >= s.minimum_depth) {
        // Set even when the peer is away, so the depth test does not run again and the channel can
        // become Normal as soon as the peer's own channel_ready is known.
        s.ready_sent = true;
        out.persist = true;
        // A disconnected peer gets it with channel_reestablish.
        if (s.reestablished) detail::send_channel_ready(s, ctx, out);
        detail::become_normal_if_ready(s, out);
    }
    return out;
}

Outcome on_block(ChannelState& s, const Context& ctx) {
    Outcome out;
    // A fundee has nothing of its own in a funding that never confirmed: after the timeout it
    // forgets the channel, also one the funder has meanwhile failed or disowned.
    const bool waiting = s.phase == Phase::AwaitingReady || (s.phase == Phase::Failed && !s.short_channel_id);
    // The height is compared as a sum, so a tip below created_height does not wrap. The funder
    // never takes this path, as its own coins are in the funding.
    if (!s.is_funder && waiting && s.funding_confirmations == 0 &&
        ctx.block_height >= s.created_height + FUNDING_TIMEOUT_BLOCKS) {
        s.phase = Phase::Forgotten;
        s.failure = "the funding transaction did not confirm within " + std::to_string(FUNDING_TIMEOUT_BLOCKS) +
                    " blocks";
        out.persist = true;
        out.emit(OpenFailed{s.failure});
    }
    return out;
}

// Drops a channel whose funding never confirmed. If it has confirmations or a short_channel_id,
// money may be in the channel, and it is failed instead of forgotten.
Outcome forget_unfunded(ChannelState& s, const std::string& reason) {
    if (s.funding_confirmations > 0 || s.short_channel_id) return fail_with(s, reason);
    Outcome out;
    if (is_finished(s.phase)) return out;
    // A channel that is already Failed or OnChain is forgotten without another error message to
    // the peer.
    if (s.phase != Phase::Failed && s.phase != Phase::OnChain)
        out.messages.push_back(detail::error_message(s.channel_id, reason));
    s.phase = Phase::Forgotten;
    s.failure = reason;
    s.onchain.reset();
    out.persist = true;
    out.emit(OpenFailed{reason});
    return out;
}

// Needs the peer's funding key in remote_basepoints, so it is meaningful only after accept_channel
// or open_channel has been read.
bitcoin::Script funding_output_script(const ChannelState& s, const ChannelKeys& keys) {
    return bitcoin::p2wsh_script_for(funding_script(keys.basepoints().funding_pubkey, s.remote_basepoints.funding_pubkey));
}

// XORs the 16-bit output index, high byte first, into the last two bytes of the txid. Index 0x0102
// changes byte 30 by 0x01 and byte 31 by 0x02; index 0 leaves the txid as it is.
ChannelId channel_id_from_outpoint(const bitcoin::OutPoint& outpoint) {
    ChannelId id = outpoint.txid;
    id[30] ^= static_cast<std::uint8_t>(outpoint.index >> 8);
    id[31] ^= static_cast<std::uint8_t>(outpoint.index & 0xff);
    return id;
}

}  // namespace ln::channel
