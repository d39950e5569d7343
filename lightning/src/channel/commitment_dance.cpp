// Normal operation without HTLCs yet (BOLT 2): update_fee, commitment_signed and revoke_and_ack
// in both directions. Updates move through the log (channel_state.hpp) as each side signs and
// revokes; HTLC updates will ride the same log.
#include "channel/channel_machine.hpp"
#include "channel/commitments.hpp"
#include "channel/keys.hpp"
#include "channel/machine_support.hpp"

#include <algorithm>

namespace ln::channel {
namespace {

using detail::fail_with;
using detail::send;

// The peer's next commitment takes our updates and the peer's that we have acknowledged; ours
// takes the peer's updates and ours that the peer has acknowledged.
bool goes_into_next(const Update& u, Party holder) {
    if (holder == Party::Remote) return !u.in_remote && (u.proposer == Party::Local || u.in_local);
    return !u.in_local && (u.proposer == Party::Remote || u.remote_acked);
}

void drop_complete_updates(ChannelState& s) {
    std::erase_if(s.updates, [](const Update& u) { return u.in_local && u.in_remote && u.remote_acked; });
}

// The feerate the funder has proposed last, signed or not.
std::uint32_t latest_feerate(const ChannelState& s) {
    std::uint32_t rate = s.remote.feerate_per_kw;
    for (const auto& u : s.updates)
        if (const auto* fee = std::get_if<FeeUpdate>(&u.body)) rate = fee->feerate_per_kw;
    return rate;
}

// The funder's balance must pay the fee at `feerate` on the commitment `c` is.
bool funder_affords(const ChannelState& s, const Commitment& c, std::uint32_t feerate) {
    const std::uint64_t funder_msat = s.is_funder ? c.local_msat : c.remote_msat;
    return funder_msat >= funder_fee_sat(s.format, feerate) * 1000;
}

Outcome on_update_fee(ChannelState& s, const wire::UpdateFee& m) {
    if (s.is_funder) return fail_with(s, "update_fee from the side that does not pay the fee");
    if (s.phase != Phase::Normal || !s.reestablished) return fail_with(s, "unexpected update_fee");
    if (s.shutdown.remote_script) return fail_with(s, "update_fee after shutdown");
    if (m.feerate_per_kw < MIN_FEERATE_PER_KW || m.feerate_per_kw > MAX_FEERATE_PER_KW)
        return fail_with(s, "update_fee of " + std::to_string(m.feerate_per_kw) + " sat/kw is outside " +
                                std::to_string(MIN_FEERATE_PER_KW) + ".." + std::to_string(MAX_FEERATE_PER_KW));
    if (!funder_affords(s, s.local, m.feerate_per_kw))
        return fail_with(s, "the funder cannot pay a feerate of " + std::to_string(m.feerate_per_kw) + " sat/kw");
    s.updates.push_back(Update{Party::Remote, FeeUpdate{m.feerate_per_kw}});
    Outcome out;
    // Unsigned updates are forgotten on disconnect; nothing to store yet.
    return out;
}

Outcome on_commitment_signed(ChannelState& s, const Context& ctx, const wire::CommitmentSigned& m) {
    if ((s.phase != Phase::Normal) || !s.reestablished) return fail_with(s, "unexpected commitment_signed");
    if (!m.htlc_signature.empty())
        return fail_with(s, "commitment_signed carries " + std::to_string(m.htlc_signature.size()) +
                                " HTLC signatures for a commitment without HTLCs");
    Commitment next = detail::next_commitment(s, Party::Local);
    auto point = local_point(ctx.keys, next.number);
    if (!point) return fail_with(s, point.error().message);
    next.point = *point;
    if (auto ok = verify_local_commitment(s, ctx.keys, next, m.signature); !ok)
        return fail_with(s, "commitment_signed refused: " + ok.error().message);
    next.signature = m.signature;

    // Revoke the commitment it replaces: its secret, and the point of the one after the new one.
    auto secret = ctx.keys.per_commitment_secret(secret_index(s.local.number));
    auto after_next = local_point(ctx.keys, next.number + 1);
    if (!secret || !after_next) return fail_with(s, "cannot derive our per-commitment secrets");
    for (auto& u : s.updates)
        if (goes_into_next(u, Party::Local)) u.in_local = true;
    s.local = next;
    drop_complete_updates(s);
    s.revoke_after_commit = s.awaiting_revoke();

    Outcome out;
    out.persist = true;
    wire::RevokeAndAck revoke;
    revoke.channel_id = s.channel_id;
    std::copy(secret->begin(), secret->end(), revoke.per_commitment_secret.begin());
    revoke.next_per_commitment_point = *after_next;
    send(s, out, revoke);
    detail::maybe_send_commitment(s, ctx, out);
    detail::advance_shutdown(s, ctx, out);
    return out;
}

Outcome on_revoke_and_ack(ChannelState& s, const Context& ctx, const wire::RevokeAndAck& m) {
    if (s.phase != Phase::Normal || !s.reestablished || !s.awaiting_revoke())
        return fail_with(s, "unexpected revoke_and_ack");
    const Commitment& revoked = *s.remote_unrevoked;
    auto point = per_commitment_point(m.per_commitment_secret);
    if (!point || *point != revoked.point)
        return fail_with(s, "revoke_and_ack refused: the secret does not match commitment " +
                                std::to_string(revoked.number));
    if (auto stored = s.remote_secrets.insert(secret_index(revoked.number), m.per_commitment_secret); !stored)
        return fail_with(s, "revoke_and_ack refused: " + stored.error().message);
    s.remote_unrevoked.reset();
    s.remote_next_point = m.next_per_commitment_point;
    for (auto& u : s.updates)
        if (u.in_remote) u.remote_acked = true;
    drop_complete_updates(s);
    Outcome out;
    out.persist = true;
    detail::maybe_send_commitment(s, ctx, out);
    detail::advance_shutdown(s, ctx, out);
    return out;
}

}  // namespace

namespace detail {

Commitment next_commitment(const ChannelState& s, Party holder) {
    Commitment next = holder == Party::Local ? s.local : s.remote;
    next.number += 1;
    for (const auto& u : s.updates) {
        if (!goes_into_next(u, holder)) continue;
        if (const auto* fee = std::get_if<FeeUpdate>(&u.body)) next.feerate_per_kw = fee->feerate_per_kw;
    }
    return next;
}

bool has_changes_for_remote(const ChannelState& s) {
    return std::any_of(s.updates.begin(), s.updates.end(),
                       [](const Update& u) { return goes_into_next(u, Party::Remote); });
}

void maybe_send_commitment(ChannelState& s, const Context& ctx, Outcome& out) {
    if (s.phase != Phase::Normal || !s.reestablished || s.awaiting_revoke() || !has_changes_for_remote(s)) return;
    if (!s.remote_next_point) return;
    Commitment next = next_commitment(s, Party::Remote);
    next.point = *s.remote_next_point;
    auto signature = sign_remote_commitment(s, ctx.keys, next);
    if (!signature) {
        out.append(fail_with(s, signature.error().message));
        return;
    }
    next.signature = *signature;
    for (auto& u : s.updates)
        if (goes_into_next(u, Party::Remote)) u.in_remote = true;
    s.remote_unrevoked = s.remote;
    s.remote = next;
    s.remote_next_point.reset();
    s.revoke_after_commit = false;
    out.persist = true;
    wire::CommitmentSigned commit;
    commit.channel_id = s.channel_id;
    commit.signature = *signature;
    send(s, out, commit);
}

}  // namespace detail

Outcome on_dance_message(ChannelState& s, const Context& ctx, const wire::Message& message, bool& handled) {
    handled = true;
    if (auto* m = std::get_if<wire::UpdateFee>(&message)) return on_update_fee(s, *m);
    if (auto* m = std::get_if<wire::CommitmentSigned>(&message)) return on_commitment_signed(s, ctx, *m);
    if (auto* m = std::get_if<wire::RevokeAndAck>(&message)) return on_revoke_and_ack(s, ctx, *m);
    handled = false;
    return {};
}

Result<Outcome> propose_fee(ChannelState& s, const Context& ctx, std::uint32_t feerate) {
    if (!s.is_funder) return fail("only the side that opened the channel sets its feerate");
    if (!s.is_usable()) return fail("the channel cannot take a fee update now");
    if (feerate < MIN_FEERATE_PER_KW || feerate > MAX_FEERATE_PER_KW)
        return fail("a feerate of " + std::to_string(feerate) + " sat/kw is outside the allowed range");
    if (!funder_affords(s, s.local, feerate) || !funder_affords(s, s.remote, feerate))
        return fail("our balance cannot pay a feerate of " + std::to_string(feerate) + " sat/kw");
    s.updates.push_back(Update{Party::Local, FeeUpdate{feerate}});
    Outcome out;
    wire::UpdateFee update;
    update.channel_id = s.channel_id;
    update.feerate_per_kw = feerate;
    send(s, out, update);
    detail::maybe_send_commitment(s, ctx, out);
    return out;
}

Outcome update_fee_if_needed(ChannelState& s, const Context& ctx) {
    if (!s.is_funder || !s.is_usable()) return {};
    const std::uint32_t target = std::clamp(ctx.feerate_per_kw, MIN_FEERATE_PER_KW, MAX_FEERATE_PER_KW);
    const std::uint32_t current = latest_feerate(s);
    // Small moves are not worth a round of signatures; a fee that fell far below the chain's is.
    if (target * 10 <= current * 13 && target * 10 >= current * 7) return {};
    auto out = propose_fee(s, ctx, target);
    return out ? std::move(*out) : Outcome{};
}

Capacity capacity(const ChannelState& s) {
    Capacity c;
    if (!s.is_open() && s.phase != Phase::Negotiating) return c;
    const Commitment& now = s.local;
    std::uint64_t fee_msat = funder_fee_sat(s.format, now.feerate_per_kw) * 1000;
    std::uint64_t ours = now.local_msat;
    std::uint64_t theirs = now.remote_msat;
    (s.is_funder ? ours : theirs) -= std::min(fee_msat, s.is_funder ? ours : theirs);
    const std::uint64_t our_reserve = s.remote_params.channel_reserve_sat * 1000;
    const std::uint64_t their_reserve = s.local_params.channel_reserve_sat * 1000;
    c.outbound_msat = ours > our_reserve ? ours - our_reserve : 0;
    c.inbound_msat = theirs > their_reserve ? theirs - their_reserve : 0;
    return c;
}

}  // namespace ln::channel
