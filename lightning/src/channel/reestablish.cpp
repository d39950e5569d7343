// Reconnection (BOLT 2 channel_reestablish with option_data_loss_protect): each side says which
// commitment and revocation it expects next; whatever the peer missed is sent again, in the order
// it first went out, and a peer that proves we lost state stops us from ever broadcasting ours.
#include "channel/channel_machine.hpp"
#include "channel/commitments.hpp"
#include "channel/keys.hpp"
#include "channel/machine_support.hpp"
#include "channel/tx_signatures.hpp"

namespace ln::channel {
namespace {

using detail::fail_with;
using detail::send;

bool takes_part_in_reestablish(const ChannelState& s) {
    return s.phase == Phase::AwaitingReady || s.phase == Phase::Normal || s.phase == Phase::Negotiating ||
           s.phase == Phase::Closing;
}

// A closing transaction we agreed on: the peer may never have received our last closing_signed
// (the connection or this process died with it), so shutdown and that closing_signed go out again.
void resend_closing(ChannelState& s, const Context& ctx, Outcome& out) {
    auto tx = bitcoin::Transaction::parse(s.shutdown.closing_tx);
    if (!tx || !s.shutdown.local_script) return;
    std::uint64_t paid = 0;
    for (const auto& output : tx->outputs) paid += output.value;
    auto signature = sign_funding_spend(*tx, funding_for(s, ctx.keys, Party::Local), ctx.keys.funding_key());
    if (!signature || paid > s.funding_sat) return;
    wire::Shutdown shutdown;
    shutdown.channel_id = s.channel_id;
    shutdown.scriptpubkey = *s.shutdown.local_script;
    send(s, out, shutdown);
    wire::ClosingSigned closing;
    closing.channel_id = s.channel_id;
    closing.fee_satoshis = s.funding_sat - paid;
    closing.signature = *signature;
    send(s, out, closing);
}

void resend_revocation(ChannelState& s, const Context& ctx, Outcome& out) {
    auto secret = ctx.keys.per_commitment_secret(secret_index(s.local.number - 1));
    auto next = local_point(ctx.keys, s.local.number + 1);
    if (!secret || !next) {
        out.append(fail_with(s, "cannot derive our per-commitment secrets"));
        return;
    }
    wire::RevokeAndAck revoke;
    revoke.channel_id = s.channel_id;
    std::copy(secret->begin(), secret->end(), revoke.per_commitment_secret.begin());
    revoke.next_per_commitment_point = *next;
    send(s, out, revoke);
}

// Our last commitment_signed and the updates it covered that the peer never received, in the
// order they first went out.
void resend_commitment(ChannelState& s, const Context& ctx, Outcome& out) {
    for (const auto& u : s.updates) {
        if (u.proposer != Party::Local || !u.in_remote || u.remote_acked) continue;
        detail::send_update(s, out, u.body);
    }
    auto signatures = sign_remote_commitment(s, ctx.keys, s.remote);
    if (!signatures) {
        out.append(fail_with(s, signatures.error().message));
        return;
    }
    wire::CommitmentSigned commit;
    commit.channel_id = s.channel_id;
    commit.signature = signatures->commitment;
    commit.htlc_signature = signatures->htlcs;
    send(s, out, commit);
}

Outcome on_reestablish(ChannelState& s, const Context& ctx, const wire::ChannelReestablish& m) {
    Outcome out;
    if (!takes_part_in_reestablish(s) || s.reestablished) return out;
    const std::uint64_t local_number = s.local.number;

    // The peer expects a revocation we never sent: it saw a later state of ours than we have.
    if (m.next_revocation_number > local_number) {
        auto secret = ctx.keys.per_commitment_secret(secret_index(m.next_revocation_number - 1));
        if (secret && std::equal(secret->begin(), secret->end(), m.your_last_per_commitment_secret.begin())) {
            s.phase = Phase::DataLoss;
            s.failure = "the peer proved this node lost channel state (it holds commitment " +
                        std::to_string(m.next_revocation_number) + ", we only " + std::to_string(local_number) +
                        "); the channel must not be used or closed from our side";
            out.persist = true;
            out.messages.push_back(detail::error_message(s.channel_id, "please fail the channel: we lost state"));
            out.emit(ChannelFailed{s.failure});
            return out;
        }
        return fail_with(s, "channel_reestablish refused: next_revocation_number " +
                                std::to_string(m.next_revocation_number) + " is ahead of us without proof");
    }
    if (m.next_revocation_number > 0) {
        auto secret = ctx.keys.per_commitment_secret(secret_index(m.next_revocation_number - 1));
        if (!secret || !std::equal(secret->begin(), secret->end(), m.your_last_per_commitment_secret.begin()))
            return fail_with(s, "channel_reestablish refused: your_last_per_commitment_secret is wrong");
    }

    // Which of our last commitment_signed and revoke_and_ack the peer missed.
    bool resend_commit = false;
    if (m.next_commitment_number == s.remote.number && s.awaiting_revoke()) {
        resend_commit = true;
    } else if (m.next_commitment_number != s.remote.number + 1) {
        return fail_with(s, "channel_reestablish refused: next_commitment_number " +
                                std::to_string(m.next_commitment_number) + ", expected " +
                                std::to_string(s.remote.number + 1));
    }
    bool resend_revoke = false;
    if (local_number > 0 && m.next_revocation_number == local_number - 1) {
        resend_revoke = true;
    } else if (m.next_revocation_number != local_number) {
        return fail_with(s, "channel_reestablish refused: next_revocation_number " +
                                std::to_string(m.next_revocation_number) + ", expected " +
                                std::to_string(local_number));
    }

    s.reestablished = true;
    if (s.phase == Phase::Closing) {
        resend_closing(s, ctx, out);
        return out;
    }
    if (m.next_commitment_number == 1 && local_number == 0 && s.ready_sent) detail::send_channel_ready(s, ctx, out);
    if (s.revoke_after_commit) {
        if (resend_commit) resend_commitment(s, ctx, out);
        if (resend_revoke) resend_revocation(s, ctx, out);
    } else {
        if (resend_revoke) resend_revocation(s, ctx, out);
        if (resend_commit) resend_commitment(s, ctx, out);
    }
    // Our updates the peer dropped with the connection, proposed again in their order.
    for (const auto& u : s.updates)
        if (u.proposer == Party::Local && !u.in_remote) detail::send_update(s, out, u.body);
    if (s.shutdown.local_sent) {
        wire::Shutdown again;
        again.channel_id = s.channel_id;
        again.scriptpubkey = *s.shutdown.local_script;
        send(s, out, again);
    }
    if (s.phase == Phase::Negotiating) {
        // The fee negotiation starts over on every connection.
        s.phase = Phase::Normal;
        s.shutdown.last_sent_fee_sat.reset();
        s.shutdown.last_received_fee_sat.reset();
    }
    detail::become_normal_if_ready(s, out);
    detail::maybe_send_commitment(s, ctx, out);
    detail::advance_shutdown(s, ctx, out);
    return out;
}

}  // namespace

Outcome on_reestablish_message(ChannelState& s, const Context& ctx, const wire::Message& message, bool& handled) {
    handled = true;
    if (auto* m = std::get_if<wire::ChannelReestablish>(&message)) return on_reestablish(s, ctx, *m);
    handled = false;
    return {};
}

Outcome on_connected(ChannelState& s, const Context& ctx) {
    Outcome out;
    s.peer_connected = true;
    if (s.phase == Phase::Failed || s.phase == Phase::DataLoss || s.phase == Phase::OnChain) {
        out.messages.push_back(detail::error_message(s.channel_id, s.failure.empty() ? "channel failed" : s.failure));
        return out;
    }
    if (!takes_part_in_reestablish(s)) return out;
    wire::ChannelReestablish m;
    m.channel_id = s.channel_id;
    m.next_commitment_number = s.local.number + 1;
    m.next_revocation_number = s.remote_secrets.received();
    if (m.next_revocation_number > 0) {
        auto last = s.remote_secrets.lookup(secret_index(m.next_revocation_number - 1));
        if (last) std::copy(last->begin(), last->end(), m.your_last_per_commitment_secret.begin());
    }
    auto point = local_point(ctx.keys, s.local.number);
    if (!point) return fail_with(s, point.error().message);
    m.my_current_per_commitment_point = *point;
    send(s, out, m);
    return out;
}

Outcome on_disconnected(ChannelState& s) {
    Outcome out;
    s.peer_connected = false;
    s.reestablished = false;
    switch (s.phase) {
        case Phase::OpenSent:
        case Phase::AcceptSent:
        case Phase::FundingNeeded:
        case Phase::FundingCreatedSent:
            // Before funding_signed the peer cannot have the money: the open is simply over.
            s.phase = Phase::Forgotten;
            s.failure = "the peer disconnected while the channel was being opened";
            out.persist = true;
            out.emit(OpenFailed{s.failure});
            return out;
        default: break;
    }
    // What the peer proposed and never signed for is gone (it sends it again, with the same
    // HTLC ids). What we proposed stays and goes out again after channel_reestablish: a fulfil
    // must not be lost to a dropped connection.
    for (const auto& u : s.updates) {
        const auto* add = std::get_if<AddHtlc>(&u.body);
        if (u.proposer == Party::Remote && !u.in_local && add)
            s.next_remote_htlc_id = std::min(s.next_remote_htlc_id, add->htlc.id);
    }
    const auto before = s.updates.size();
    std::erase_if(s.updates, [](const Update& u) { return u.proposer == Party::Remote && !u.in_local; });
    if (s.updates.size() != before) out.persist = true;
    return out;
}

}  // namespace ln::channel
