// Normal operation (BOLT 2): HTLCs added, fulfilled and failed, update_fee, and the
// commitment_signed / revoke_and_ack dance that moves every update into both commitments.
// Updates travel through the log (channel_state.hpp) as each side signs and revokes.
#include "channel/amounts.hpp"
#include "channel/channel_machine.hpp"
#include "channel/commitments.hpp"
#include "channel/dust_exposure.hpp"
#include "channel/fees.hpp"
#include "channel/keys.hpp"
#include "channel/machine_support.hpp"
#include "channel/peer_feerate.hpp"
#include "crypto/hash.hpp"

#include <algorithm>
#include <tuple>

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

Party other(Party p) { return p == Party::Local ? Party::Remote : Party::Local; }

std::uint64_t& balance_of(Commitment& c, Party p) { return p == Party::Local ? c.local_msat : c.remote_msat; }

// Applies one update to a commitment. Adds move money from the offerer into an HTLC; a fulfil
// pays the HTLC to the side that removed it, a failure gives it back to the offerer. An HTLC
// larger than its offerer's balance fails (and changes nothing): a balance never wraps around.
Result<void> apply(Commitment& c, const Update& u) {
    if (const auto* fee = std::get_if<FeeUpdate>(&u.body)) {
        c.feerate_per_kw = fee->feerate_per_kw;
    } else if (const auto* add = std::get_if<AddHtlc>(&u.body)) {
        std::uint64_t& balance = balance_of(c, add->htlc.offerer);
        const auto left = checked_sub(balance, add->htlc.amount_msat);
        if (!left)
            return fail("an HTLC of " + std::to_string(add->htlc.amount_msat) + " msat is more than its offerer's " +
                        std::to_string(balance) + " msat");
        balance = *left;
        c.htlcs.push_back(add->htlc);
    } else if (const auto* remove = std::get_if<RemoveHtlc>(&u.body)) {
        const Party offerer = other(u.proposer);
        auto it = std::find_if(c.htlcs.begin(), c.htlcs.end(),
                               [&](const Htlc& h) { return h.offerer == offerer && h.id == remove->id; });
        if (it == c.htlcs.end()) return {};  // checked when the update arrived
        std::uint64_t& balance = balance_of(c, remove->kind == Removal::Fulfill ? u.proposer : offerer);
        const auto sum = checked_add(balance, it->amount_msat);
        if (!sum) return fail("settling HTLC " + std::to_string(it->id) + " overflows a balance");
        balance = *sum;
        c.htlcs.erase(it);
    }
    return {};
}

// The HTLC `offerer` offered with `id`, in either commitment.
const Htlc* find_htlc(const ChannelState& s, Party offerer, std::uint64_t id) {
    for (const Commitment* c : {&s.local, &s.remote})
        for (const auto& h : c->htlcs)
            if (h.offerer == offerer && h.id == id) return &h;
    return nullptr;
}

// Someone already asked to remove that HTLC.
bool removal_pending(const ChannelState& s, Party remover, std::uint64_t id) {
    return std::any_of(s.updates.begin(), s.updates.end(), [&](const Update& u) {
        const auto* r = std::get_if<RemoveHtlc>(&u.body);
        return r && u.proposer == remover && r->id == id;
    });
}

// Every update that has gone through both commitments leaves the log; what it means for the
// node comes out as events: an HTLC the peer offered is ours to act on once irrevocably
// committed, a failure of ours likewise.
//
// The peer's HTLCs are checked against our dust limit here, once committed (BOLT 2 lets an HTLC
// over it be failed back rather than the channel): in the order the peer offered them, each that
// is trimmed on a commitment whose trimmed total it takes above the limit is refused. HTLCs
// arriving after it, and those refused before it, do not count against it.
void drop_complete_updates(ChannelState& s, Outcome& out) {
    std::vector<std::uint64_t> arriving;
    for (const auto& u : s.updates)
        if (const auto* add = std::get_if<AddHtlc>(&u.body);
            add && u.proposer == Party::Remote && u.in_local && u.in_remote && u.remote_acked)
            arriving.push_back(add->htlc.id);
    std::vector<std::uint64_t> refused;
    const auto over_dust_limit = [&](const Htlc& htlc) {
        const auto counts = [&](const Htlc& h) {
            if (h.offerer != Party::Remote) return true;
            const bool later = h.id > htlc.id && std::ranges::find(arriving, h.id) != arriving.end();
            return !later && std::ranges::find(refused, h.id) == refused.end();
        };
        for (Party holder : {Party::Local, Party::Remote}) {
            const Commitment& c = holder == Party::Local ? s.local : s.remote;
            if (is_trimmed_on(s, c, holder, htlc) && dust_exposure_msat(s, c, holder, counts) > MAX_DUST_EXPOSURE_MSAT)
                return true;
        }
        return false;
    };
    for (const auto& u : s.updates) {
        if (!(u.in_local && u.in_remote && u.remote_acked)) continue;
        if (const auto* add = std::get_if<AddHtlc>(&u.body); add && u.proposer == Party::Remote) {
            HtlcReceived received{add->htlc, add->onion, std::nullopt};
            if (over_dust_limit(add->htlc)) {
                refused.push_back(add->htlc.id);
                received.refusal = "it would put more than our limit of " + std::to_string(MAX_DUST_EXPOSURE_MSAT) +
                                   " msat in HTLCs too small for an output";
            }
            out.emit(std::move(received));
        }
        if (const auto* remove = std::get_if<RemoveHtlc>(&u.body);
            remove && u.proposer == Party::Remote && remove->kind != Removal::Fulfill)
            out.emit(HtlcFailed{remove->id, *remove});
    }
    std::erase_if(s.updates, [](const Update& u) { return u.in_local && u.in_remote && u.remote_acked; });
}

// The commitment `holder` would hold with every update proposed so far (signed or not): what
// the limits of a new update are checked against. A removal counts only once the holder's next
// commitment takes it: until then the HTLC's money is not there to spend again, whatever order
// the two sides sign in. Fails when an add takes more than a balance holds.
Result<Commitment> with_all_updates(const ChannelState& s, Party holder) {
    Commitment c = holder == Party::Local ? s.local : s.remote;
    for (const auto& u : s.updates) {
        const bool in = holder == Party::Local ? u.in_local : u.in_remote;
        if (in) continue;
        if (std::holds_alternative<RemoveHtlc>(u.body) && !goes_into_next(u, holder)) continue;
        if (auto applied = apply(c, u); !applied) return std::unexpected(applied.error());
    }
    return c;
}

// Whether the commitments, with everything proposed so far, still hold every balance above zero,
// let the funder pay the fee (and the anchors) and, when `adder` just offered an HTLC, keep the
// adder's reserve on top.
std::optional<std::string> check_balances(const ChannelState& s, std::optional<Party> adder) {
    for (Party holder : {Party::Local, Party::Remote}) {
        const auto c = with_all_updates(s, holder);
        if (!c) return c.error().message;
        const Party funder = s.is_funder ? Party::Local : Party::Remote;
        const std::uint64_t fee = detail::funder_fee_msat(s, *c, holder);
        const std::uint64_t funder_balance = funder == Party::Local ? c->local_msat : c->remote_msat;
        if (funder_balance < fee)
            return "the funder's " + std::to_string(funder_balance) + " msat cannot pay the commitment fee of " +
                   std::to_string(fee) + " msat";
        if (!adder) continue;
        const std::uint64_t reserve_sat =
            *adder == Party::Local ? s.remote_params.channel_reserve_sat : s.local_params.channel_reserve_sat;
        const std::uint64_t reserve = checked_mul(reserve_sat, 1000).value_or(UINT64_MAX);
        const std::uint64_t balance = *adder == Party::Local ? c->local_msat : c->remote_msat;
        // The funder's reserve comes on top of the fee it pays.
        const std::uint64_t spendable = *adder == funder ? balance - fee : balance;
        if (spendable < reserve)
            return "it would leave " + std::to_string(spendable) + " msat, less than the channel reserve of " +
                   std::to_string(reserve) + " msat";
    }
    return std::nullopt;
}

// HTLCs `offerer` has in flight: in the commitment of the side that accepts them, with all
// updates so far. A total that does not fit counts as above every limit.
std::pair<std::size_t, std::uint64_t> in_flight(const ChannelState& s, Party offerer) {
    const Party holder = other(offerer);
    std::vector<Htlc> htlcs = (holder == Party::Local ? s.local : s.remote).htlcs;
    for (const auto& u : s.updates) {
        if (holder == Party::Local ? u.in_local : u.in_remote) continue;
        if (const auto* add = std::get_if<AddHtlc>(&u.body)) htlcs.push_back(add->htlc);
        if (const auto* remove = std::get_if<RemoveHtlc>(&u.body))
            std::erase_if(htlcs, [&](const Htlc& h) { return h.offerer == other(u.proposer) && h.id == remove->id; });
    }
    std::size_t count = 0;
    std::uint64_t total = 0;
    for (const auto& h : htlcs) {
        if (h.offerer != offerer) continue;
        ++count;
        total = saturating_add(total, h.amount_msat);
    }
    return {count, total};
}

// The trimmed HTLCs of both commitments with every update so far: {local, remote}, or nothing
// when an update takes more than a balance holds (refused elsewhere).
std::optional<std::pair<std::uint64_t, std::uint64_t>> dust_exposures(const ChannelState& s) {
    const auto local = with_all_updates(s, Party::Local);
    const auto remote = with_all_updates(s, Party::Remote);
    if (!local || !remote) return std::nullopt;
    return std::pair{dust_exposure_msat(s, *local, Party::Local), dust_exposure_msat(s, *remote, Party::Remote)};
}

// Why the last update in the log puts too much in trimmed HTLCs, given the exposures before it:
// a commitment whose trimmed total grew above our limit.
std::optional<std::string> dust_problem(const ChannelState& s, std::pair<std::uint64_t, std::uint64_t> before) {
    const auto after = dust_exposures(s);
    if (!after) return std::nullopt;
    for (auto [was, is, whose] : {std::tuple{before.first, after->first, "our"},
                                  std::tuple{before.second, after->second, "the peer's"}}) {
        if (is > MAX_DUST_EXPOSURE_MSAT && is > was)
            return "it would put " + std::to_string(is) + " msat in HTLCs too small for an output on " + whose +
                   " commitment, above our limit of " + std::to_string(MAX_DUST_EXPOSURE_MSAT) + " msat";
    }
    return std::nullopt;
}

bool may_update(const ChannelState& s) { return s.phase == Phase::Normal && s.reestablished; }

Outcome on_update_fee(ChannelState& s, const Context& ctx, const wire::UpdateFee& m) {
    if (s.is_funder) return fail_with(s, "update_fee from the side that does not pay the fee");
    if (!may_update(s)) return fail_with(s, "unexpected update_fee");
    // An update that breaks the channel is not kept: the stored state holds only what was valid.
    const auto refuse = [&](const std::string& why) {
        s.updates.pop_back();
        return fail_with(s, "update_fee of " + std::to_string(m.feerate_per_kw) + " sat/kw refused: " + why);
    };
    const auto before = dust_exposures(s);
    const auto current = with_all_updates(s, Party::Local);
    s.updates.push_back(Update{Party::Remote, FeeUpdate{m.feerate_per_kw}});
    if (auto problem = check_peer_feerate(m.feerate_per_kw, ctx.feerate_per_kw, s.format,
                                          current ? std::optional(current->feerate_per_kw) : std::nullopt))
        return refuse(*problem);
    if (auto problem = check_balances(s, std::nullopt)) return refuse(*problem);
    if (before)
        if (auto problem = dust_problem(s, *before)) return refuse(*problem);
    // Unsigned updates are forgotten on disconnect; nothing to store yet.
    return {};
}

Outcome on_update_add(ChannelState& s, const wire::UpdateAddHtlc& m) {
    if (!may_update(s) || s.shutdown.remote_script) return fail_with(s, "unexpected update_add_htlc");
    // An add that breaks the channel is not kept: the stored state holds only what was valid, and
    // the balances stay as both sides last signed them.
    bool logged = false;
    const auto refuse = [&](const std::string& why) {
        if (logged) {
            s.updates.pop_back();
            s.next_remote_htlc_id -= 1;
        }
        return fail_with(s, "update_add_htlc " + std::to_string(m.id) + " refused: " + why);
    };
    if (m.id != s.next_remote_htlc_id)
        return refuse("expected id " + std::to_string(s.next_remote_htlc_id));
    if (m.amount_msat == 0 || m.amount_msat < s.local_params.htlc_minimum_msat)
        return refuse("the amount is below our minimum of " + std::to_string(s.local_params.htlc_minimum_msat) + " msat");
    if (m.cltv_expiry >= 500'000'000) return refuse("cltv_expiry is not a block height");
    Htlc htlc{Party::Remote, m.id, m.amount_msat, m.payment_hash, m.cltv_expiry};
    s.updates.push_back(Update{Party::Remote, AddHtlc{htlc, {m.onion_routing_packet.begin(), m.onion_routing_packet.end()}}});
    logged = true;
    s.next_remote_htlc_id += 1;
    const auto [count, total] = in_flight(s, Party::Remote);
    if (count > s.local_params.max_accepted_htlcs)
        return refuse("more than " + std::to_string(s.local_params.max_accepted_htlcs) + " HTLCs in flight");
    if (total > s.local_params.max_htlc_value_in_flight_msat)
        return refuse("more than " + std::to_string(s.local_params.max_htlc_value_in_flight_msat) + " msat in flight");
    if (auto problem = check_balances(s, Party::Remote)) return refuse(*problem);
    return {};
}

Outcome on_remove(ChannelState& s, std::uint64_t id, RemoveHtlc removal, const char* what) {
    if (!may_update(s)) return fail_with(s, std::string("unexpected ") + what);
    const Htlc* htlc = find_htlc(s, Party::Local, id);
    // Only an HTLC both commitments hold may be removed.
    const auto committed_in = [&](const Commitment& c) {
        return std::any_of(c.htlcs.begin(), c.htlcs.end(),
                           [&](const Htlc& h) { return h.offerer == Party::Local && h.id == id; });
    };
    if (!htlc || !committed_in(s.local) || !committed_in(s.remote) || removal_pending(s, Party::Remote, id))
        return fail_with(s, std::string(what) + " for unknown HTLC " + std::to_string(id));
    Outcome out;
    if (removal.kind == Removal::Fulfill) {
        if (crypto::sha256(removal.preimage) != htlc->payment_hash)
            return fail_with(s, std::string(what) + " " + std::to_string(id) + " with a wrong preimage");
        // The preimage is proof of payment at once, whatever happens to the channel later.
        out.emit(HtlcFulfilled{id, removal.preimage});
    }
    s.updates.push_back(Update{Party::Remote, std::move(removal)});
    return out;
}

Outcome on_commitment_signed(ChannelState& s, const Context& ctx, const wire::CommitmentSigned& m) {
    if (!may_update(s)) return fail_with(s, "unexpected commitment_signed");
    auto built = detail::next_commitment(s, Party::Local);
    if (!built) return fail_with(s, "commitment_signed refused: " + built.error().message);
    Commitment next = std::move(*built);
    auto point = local_point(ctx.keys, next.number);
    if (!point) return fail_with(s, point.error().message);
    next.point = *point;
    if (auto ok = verify_local_commitment(s, ctx.keys, next, CommitmentSignatures{m.signature, m.htlc_signature}); !ok)
        return fail_with(s, "commitment_signed refused: " + ok.error().message);
    next.signature = m.signature;
    next.htlc_signatures = m.htlc_signature;

    // Revoke the commitment it replaces: its secret, and the point of the one after the new one.
    auto secret = ctx.keys.per_commitment_secret(secret_index(s.local.number));
    auto after_next = local_point(ctx.keys, next.number + 1);
    if (!secret || !after_next) return fail_with(s, "cannot derive our per-commitment secrets");
    for (auto& u : s.updates)
        if (goes_into_next(u, Party::Local)) u.in_local = true;
    s.local = next;
    s.revoke_after_commit = s.awaiting_revoke();

    Outcome out;
    out.persist = true;
    wire::RevokeAndAck revoke;
    revoke.channel_id = s.channel_id;
    std::copy(secret->begin(), secret->end(), revoke.per_commitment_secret.begin());
    revoke.next_per_commitment_point = *after_next;
    send(s, out, revoke);
    drop_complete_updates(s, out);
    detail::maybe_send_commitment(s, ctx, out);
    detail::advance_shutdown(s, ctx, out);
    return out;
}

Outcome on_revoke_and_ack(ChannelState& s, const Context& ctx, const wire::RevokeAndAck& m) {
    if (!may_update(s) || !s.awaiting_revoke()) return fail_with(s, "unexpected revoke_and_ack");
    const Commitment& revoked = *s.remote_unrevoked;
    auto point = per_commitment_point(m.per_commitment_secret);
    if (!point || *point != revoked.point)
        return fail_with(s, "revoke_and_ack refused: the secret does not match commitment " +
                                std::to_string(revoked.number));
    if (auto stored = s.remote_secrets.insert(secret_index(revoked.number), m.per_commitment_secret); !stored)
        return fail_with(s, "revoke_and_ack refused: " + stored.error().message);
    Outcome out;
    out.persist = true;
    out.revoked.push_back(std::move(*s.remote_unrevoked));
    s.remote_unrevoked.reset();
    s.remote_next_point = m.next_per_commitment_point;
    for (auto& u : s.updates)
        if (u.in_remote) u.remote_acked = true;
    drop_complete_updates(s, out);
    detail::maybe_send_commitment(s, ctx, out);
    detail::advance_shutdown(s, ctx, out);
    return out;
}

}  // namespace

namespace detail {

std::uint64_t funder_fee_msat(const ChannelState& s, const Commitment& c, Party holder) {
    const std::uint64_t dust = holder == Party::Local ? s.local_params.dust_limit_sat : s.remote_params.dust_limit_sat;
    std::size_t untrimmed = 0;
    for (const auto& h : c.htlcs) {
        const auto direction = h.offerer == holder ? HtlcDirection::Offered : HtlcDirection::Received;
        if (!is_trimmed(direction, h.amount_msat, c.feerate_per_kw, dust, s.format)) ++untrimmed;
    }
    return funder_fee_sat(s.format, c.feerate_per_kw, untrimmed) * 1000;
}

void send_update(ChannelState& s, Outcome& out, const UpdateBody& body) {
    if (const auto* fee = std::get_if<FeeUpdate>(&body)) {
        wire::UpdateFee m;
        m.channel_id = s.channel_id;
        m.feerate_per_kw = fee->feerate_per_kw;
        send(s, out, m);
    } else if (const auto* add = std::get_if<AddHtlc>(&body)) {
        wire::UpdateAddHtlc m;
        m.channel_id = s.channel_id;
        m.id = add->htlc.id;
        m.amount_msat = add->htlc.amount_msat;
        m.payment_hash = add->htlc.payment_hash;
        m.cltv_expiry = add->htlc.cltv_expiry;
        std::copy_n(add->onion.begin(), std::min(add->onion.size(), m.onion_routing_packet.size()),
                    m.onion_routing_packet.begin());
        send(s, out, m);
    } else if (const auto* remove = std::get_if<RemoveHtlc>(&body)) {
        switch (remove->kind) {
            case Removal::Fulfill: {
                wire::UpdateFulfillHtlc m;
                m.channel_id = s.channel_id;
                m.id = remove->id;
                m.payment_preimage = remove->preimage;
                send(s, out, m);
                break;
            }
            case Removal::Fail: {
                wire::UpdateFailHtlc m;
                m.channel_id = s.channel_id;
                m.id = remove->id;
                m.reason = remove->reason;
                send(s, out, m);
                break;
            }
            case Removal::FailMalformed: {
                wire::UpdateFailMalformedHtlc m;
                m.channel_id = s.channel_id;
                m.id = remove->id;
                m.sha256_of_onion = remove->onion_sha256;
                m.failure_code = remove->failure_code;
                send(s, out, m);
                break;
            }
        }
    }
}

Result<Commitment> next_commitment(const ChannelState& s, Party holder) {
    Commitment next = holder == Party::Local ? s.local : s.remote;
    next.number += 1;
    for (const auto& u : s.updates) {
        if (!goes_into_next(u, holder)) continue;
        if (auto applied = apply(next, u); !applied) return std::unexpected(applied.error());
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
    auto built = next_commitment(s, Party::Remote);
    if (!built) {
        out.append(fail_with(s, "cannot build the peer's next commitment: " + built.error().message));
        return;
    }
    Commitment next = std::move(*built);
    next.point = *s.remote_next_point;
    auto signatures = sign_remote_commitment(s, ctx.keys, next);
    if (!signatures) {
        out.append(fail_with(s, signatures.error().message));
        return;
    }
    next.signature = signatures->commitment;
    next.htlc_signatures = signatures->htlcs;
    for (auto& u : s.updates)
        if (goes_into_next(u, Party::Remote)) u.in_remote = true;
    s.remote_unrevoked = s.remote;
    s.remote = next;
    s.remote_next_point.reset();
    s.revoke_after_commit = false;
    out.persist = true;
    wire::CommitmentSigned commit;
    commit.channel_id = s.channel_id;
    commit.signature = signatures->commitment;
    commit.htlc_signature = signatures->htlcs;
    send(s, out, commit);
}

}  // namespace detail

Outcome on_dance_message(ChannelState& s, const Context& ctx, const wire::Message& message, bool& handled) {
    handled = true;
    if (auto* m = std::get_if<wire::UpdateFee>(&message)) return on_update_fee(s, ctx, *m);
    if (auto* m = std::get_if<wire::UpdateAddHtlc>(&message)) return on_update_add(s, *m);
    if (auto* m = std::get_if<wire::UpdateFulfillHtlc>(&message)) {
        RemoveHtlc r;
        r.id = m->id;
        r.kind = Removal::Fulfill;
        r.preimage = m->payment_preimage;
        return on_remove(s, m->id, std::move(r), "update_fulfill_htlc");
    }
    if (auto* m = std::get_if<wire::UpdateFailHtlc>(&message)) {
        RemoveHtlc r;
        r.id = m->id;
        r.kind = Removal::Fail;
        r.reason = m->reason;
        return on_remove(s, m->id, std::move(r), "update_fail_htlc");
    }
    if (auto* m = std::get_if<wire::UpdateFailMalformedHtlc>(&message)) {
        // BOLT 2: the BADONION bit must be set, or the peer is not reporting a bad onion at all.
        if ((m->failure_code & 0x8000) == 0) return fail_with(s, "update_fail_malformed_htlc without BADONION");
        RemoveHtlc r;
        r.id = m->id;
        r.kind = Removal::FailMalformed;
        r.onion_sha256 = m->sha256_of_onion;
        r.failure_code = m->failure_code;
        return on_remove(s, m->id, std::move(r), "update_fail_malformed_htlc");
    }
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
    const auto before = dust_exposures(s);
    s.updates.push_back(Update{Party::Local, FeeUpdate{feerate}});
    std::optional<std::string> problem;
    if (check_balances(s, std::nullopt))
        problem = "our balance cannot pay a feerate of " + std::to_string(feerate) + " sat/kw";
    else if (auto dust = before ? dust_problem(s, *before) : std::nullopt)
        problem = "a feerate of " + std::to_string(feerate) + " sat/kw is refused: " + *dust;
    if (problem) {
        s.updates.pop_back();
        return fail(*problem);
    }
    Outcome out;
    detail::send_update(s, out, s.updates.back().body);
    detail::maybe_send_commitment(s, ctx, out);
    return out;
}

Result<AddedHtlc> add_htlc(ChannelState& s, const Context& ctx, std::uint64_t amount_msat,
                           const crypto::Bytes32& payment_hash, std::uint32_t cltv_expiry,
                           std::span<const std::uint8_t> onion) {
    if (!s.is_usable()) return fail("the channel cannot carry a payment now");
    if (onion.size() != ONION_PACKET_SIZE) return fail("the onion must be " + std::to_string(ONION_PACKET_SIZE) + " bytes");
    if (amount_msat == 0 || amount_msat < s.remote_params.htlc_minimum_msat)
        return fail("the amount is below the peer's minimum of " + std::to_string(s.remote_params.htlc_minimum_msat) +
                    " msat");
    const Htlc htlc{Party::Local, s.next_htlc_id, amount_msat, payment_hash, cltv_expiry};
    const auto before = dust_exposures(s);
    s.updates.push_back(Update{Party::Local, AddHtlc{htlc, {onion.begin(), onion.end()}}});
    const auto [count, total] = in_flight(s, Party::Local);
    std::optional<std::string> problem;
    if (count > s.remote_params.max_accepted_htlcs)
        problem = "the peer takes at most " + std::to_string(s.remote_params.max_accepted_htlcs) + " HTLCs at once";
    else if (total > s.remote_params.max_htlc_value_in_flight_msat)
        problem = "the peer takes at most " + std::to_string(s.remote_params.max_htlc_value_in_flight_msat) +
                  " msat in flight";
    else if (auto balances = check_balances(s, Party::Local))
        problem = "the channel cannot send " + std::to_string(amount_msat) + " msat: " + *balances;
    else if (auto dust = before ? dust_problem(s, *before) : std::nullopt)
        problem = "the channel cannot send " + std::to_string(amount_msat) + " msat: " + *dust;
    if (problem) {
        s.updates.pop_back();
        return fail(*problem);
    }
    s.next_htlc_id += 1;
    AddedHtlc added;
    added.id = htlc.id;
    detail::send_update(s, added.outcome, s.updates.back().body);
    detail::maybe_send_commitment(s, ctx, added.outcome);
    return added;
}

Result<Outcome> remove_htlc(ChannelState& s, const Context& ctx, RemoveHtlc removal) {
    if (s.phase != Phase::Normal) return fail("the channel cannot settle an HTLC now");
    const Htlc* htlc = find_htlc(s, Party::Remote, removal.id);
    if (!htlc || removal_pending(s, Party::Local, removal.id))
        return fail("no HTLC " + std::to_string(removal.id) + " of the peer to settle");
    if (removal.kind == Removal::Fulfill && crypto::sha256(removal.preimage) != htlc->payment_hash)
        return fail("the preimage does not match HTLC " + std::to_string(removal.id));
    s.updates.push_back(Update{Party::Local, std::move(removal)});
    Outcome out;
    // The settlement must not be lost: stored before it leaves (a fulfil is our claim on the money).
    out.persist = true;
    if (!s.reestablished) return out;
    detail::send_update(s, out, s.updates.back().body);
    detail::maybe_send_commitment(s, ctx, out);
    return out;
}

Outcome update_fee_if_needed(ChannelState& s, const Context& ctx) {
    // Without an estimate there is nothing to follow.
    if (!s.is_funder || !s.is_usable() || ctx.feerate_per_kw == 0) return {};
    const std::uint32_t target = std::clamp(ctx.feerate_per_kw, MIN_FEERATE_PER_KW, MAX_FEERATE_PER_KW);
    // The feerate the funder proposed last, signed or not.
    const auto proposed = with_all_updates(s, Party::Remote);
    if (!proposed) return {};
    const std::uint32_t current = proposed->feerate_per_kw;
    // Small moves are not worth a round of signatures; a fee that fell far below the chain's is.
    if (target * 10 <= current * 13 && target * 10 >= current * 7) return {};
    auto out = propose_fee(s, ctx, target);
    return out ? std::move(*out) : Outcome{};
}

Capacity capacity(const ChannelState& s) {
    Capacity c;
    if (!s.is_open() && s.phase != Phase::Negotiating) return c;
    const auto now = with_all_updates(s, Party::Local);
    if (!now) return c;
    const std::uint64_t fee_msat = detail::funder_fee_msat(s, *now, Party::Local);
    std::uint64_t ours = now->local_msat;
    std::uint64_t theirs = now->remote_msat;
    std::uint64_t& funder = s.is_funder ? ours : theirs;
    funder -= std::min(fee_msat, funder);
    const std::uint64_t our_reserve = checked_mul(s.remote_params.channel_reserve_sat, 1000).value_or(UINT64_MAX);
    const std::uint64_t their_reserve = checked_mul(s.local_params.channel_reserve_sat, 1000).value_or(UINT64_MAX);
    c.outbound_msat = ours > our_reserve ? ours - our_reserve : 0;
    c.inbound_msat = theirs > their_reserve ? theirs - their_reserve : 0;
    return c;
}

}  // namespace ln::channel
