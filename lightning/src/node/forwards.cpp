/*
 * Carries HTLC forwards from the decision to send them on through to the answer given upstream. A
 * record starts as Decided, becomes Offered once the outgoing channel takes the HTLC, then
 * Fulfilled or Failed, and last Settled when the incoming HTLC has been answered. Nothing here
 * writes to the store directly: changed records leave inside HtlcHolds, returned to the caller or
 * passed to the channel manager. Between decide and offer the amount is held in an in-memory
 * table, so that later decisions on the same channel don't spend it again. resume drives the
 * records still open in the store and can be called again for those that had to wait.
 */
#include "node/forwards.hpp"

#include "encoding/hex.hpp"
#include "gossip/own_channel_update.hpp"
#include "onion/error_packet.hpp"
#include "channel/amounts.hpp"
#include "payment/forward_check.hpp"

#include <algorithm>

namespace ln::payment {
namespace {

using store::ForwardRecord;
using store::ForwardStateCode;

// Stored records keep channel ids as byte vectors, while the channel manager and the reservation
// table use the fixed-size type. Bytes of any other length are not copied in part: the id stays as
// it was initialised.
channel::UserChannelId user_channel_id_of(const std::vector<std::uint8_t>& bytes) {
    channel::UserChannelId id{};
    if (bytes.size() == id.size()) std::copy(bytes.begin(), bytes.end(), id.begin());
    return id;
}

// Besides its use in log lines, this text is the base of the log_once key in settle_upstream, so
// the incoming channel and HTLC id in it keep one forward's lines apart from another's.
std::string describe(const ForwardRecord& f) {
    return "forward of HTLC " + std::to_string(f.in_htlc_id) + " on channel " + hex::encode(f.in_channel) + " (" +
           std::to_string(f.out_amount_msat) + " msat for " + hex::encode(f.payment_hash) + ")";
}

// Any one sign of a shutdown counts as closing, even while the phase is still Normal: a close
// requested here, our shutdown sent, or the peer's script received. Capacity turns satoshis into
// millisatoshis, so 1,000,000 sat becomes 1,000,000,000 msat.
OutgoingChannel outgoing_of(const channel::ChannelState& s) {
    OutgoingChannel out;
    out.usable = s.is_usable();
    out.closing = s.phase != channel::Phase::Normal || s.shutdown.close_requested || s.shutdown.local_sent ||
                  s.shutdown.remote_script.has_value();
    out.outbound_msat = channel::capacity(s).outbound_msat;
    out.capacity_msat = s.funding_sat * 1000;
    return out;
}

}  // namespace

// The log may be empty and is checked before each use, but the clock is called unchecked and must
// be set.
Forwards::Forwards(crypto::Bytes32 chain_hash, const crypto::PrivateKey& node_key, store::NodeStore& store,
                   channel::ChannelManager& channels, ForwardPolicy policy, Log log, Clock now_unix)
    : chain_hash_(chain_hash), node_key_(node_key), node_id_(node_key.public_key()), store_(store),
      channels_(channels), policy_(policy), log_(std::move(log)), now_(std::move(now_unix)) {}

// The insert comes first in the condition, so a key is used up even when no log is set. Nothing
// here removes keys, so each one prints at most once in this object's lifetime.
void Forwards::log_once(const std::string& key, const std::string& line) {
    if (logged_.insert(key).second && log_) log_(line);
}

// Builds a signed update for our side of the channel, to go into the failures sent back to payers.
// An encoding failure gives an empty vector, not an error.
std::vector<std::uint8_t> Forwards::channel_update(const channel::ChannelState& s, bool disabled) const {
    gossip::OwnChannelUpdate fields;
    fields.chain_hash = chain_hash_;
    // A private channel is known to its peer by the alias the peer gave us, when it gave one.
    fields.short_channel_id = s.short_channel_id.value_or(s.remote_alias.value_or(s.local_alias));
    // For an unannounced channel the peer's alias replaces even a known short_channel_id, which
    // the line above would prefer. An announced channel keeps its short_channel_id.
    if (!s.announce && s.remote_alias) fields.short_channel_id = *s.remote_alias;
    fields.timestamp = static_cast<std::uint32_t>(now_());
    fields.peer = s.peer;
    fields.disabled = disabled;
    fields.cltv_expiry_delta = policy_.cltv_expiry_delta;
    fields.htlc_minimum_msat = policy_.htlc_minimum_msat;
    fields.fee_base_msat = policy_.fee_base_msat;
    fields.fee_proportional_millionths = policy_.fee_proportional_millionths;
    fields.htlc_maximum_msat = s.funding_sat * 1000;
    auto bytes = gossip::make_channel_update(fields, node_key_).encode();
    return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

// On acceptance the record travels back in the decision's holds, and only the reservation is kept
// here. The incoming onion must be at least 34 bytes long, since the payer's key is cut from it by
// position.
std::variant<channel::HtlcHooks::Decision, Refusal> Forwards::decide(const channel::ChannelState& in,
                                                                     const channel::Htlc& htlc,
                                                                     std::span<const std::uint8_t> incoming_onion,
                                                                     const onion::PeeledOnion& peeled,
                                                                     const onion::ForwardPayload& payload,
                                                                     std::uint32_t block_height) {
    const channel::ChannelState* out = channels_.channel_by_scid(payload.short_channel_id);
    std::optional<OutgoingChannel> outgoing;
    if (out) {
        // What forwards decided but not yet offered will take is not ours to send again.
        take_up_reservations();
        outgoing = outgoing_of(*out);
        // The held amount is capped at what the channel has, because the subtraction is unsigned.
        // With 500 msat outbound and 700 held the result is 0 instead of wrapping round to a huge
        // balance.
        const std::uint64_t held = reserved_on(out->user_channel_id);
        outgoing->outbound_msat -= std::min(held, outgoing->outbound_msat);
    }
    IncomingForward incoming{htlc.amount_msat, htlc.cltv_expiry, payload, block_height};
    // The callback dereferences the outgoing channel, so it may only be called when outgoing has a
    // value.
    auto decided = decide_forward(incoming, outgoing, policy_,
                                  [&](bool disabled) { return channel_update(*out, disabled); });
    // A refusal leaves before anything is reserved, so there is nothing to release for it.
    if (auto* refusal = std::get_if<Refusal>(&decided)) return std::move(*refusal);

    ForwardRecord f;
    f.in_channel.assign(in.user_channel_id.begin(), in.user_channel_id.end());
    f.in_htlc_id = htlc.id;
    f.payment_hash = htlc.payment_hash;
    f.in_amount_msat = htlc.amount_msat;
    f.in_cltv_expiry = htlc.cltv_expiry;
    f.out_channel.assign(out->user_channel_id.begin(), out->user_channel_id.end());
    f.out_amount_msat = payload.amt_to_forward;
    f.out_cltv_expiry = payload.outgoing_cltv_value;
    f.onion.assign(peeled.next_packet->begin(), peeled.next_packet->end());
    // The onion's ephemeral key follows its version byte.
    f.onion_key.assign(incoming_onion.begin() + 1, incoming_onion.begin() + 34);
    f.state = ForwardStateCode::Decided;
    f.created_at = static_cast<std::int64_t>(now_());
    if (log_)
        log_("forwarding HTLC " + std::to_string(htlc.id) + " of " + std::to_string(htlc.amount_msat) +
             " msat on channel " + hex::encode(in.channel_id) + " to channel " + hex::encode(out->channel_id) + ": " +
             std::to_string(f.out_amount_msat) + " msat, fee " + std::to_string(f.fee_msat()) + " msat");
    // Reserve before the record is moved into the decision, as the table entry is made from its
    // fields.
    reserve(f);
    channel::HtlcHooks::Decision decision;
    decision.holds.forwards.push_back(std::move(f));
    return decision;
}

// Derives the onion's shared secret again from the stored ephemeral key and our node key, so a
// failure can still be encrypted for the payer after a restart. A key that does not parse gives no
// secret.
std::optional<onion::SharedSecret> Forwards::secret_of(const ForwardRecord& f) const {
    auto key = crypto::PublicKey::parse(f.onion_key);
    if (!key) return std::nullopt;
    return node_key_.ecdh(*key);
}

// Turns the end of an outgoing HTLC into the new state of its forward. The record is only
// returned: the upstream answer is sent later, when resume finds it Fulfilled or Failed in the
// store.
store::HtlcHolds Forwards::settled(const channel::ChannelState& out, const channel::Event& event) {
    const auto* fulfilled = std::get_if<channel::HtlcFulfilled>(&event);
    const auto* failed = std::get_if<channel::HtlcFailed>(&event);
    if (!fulfilled && !failed) return {};
    auto found = store_.find_forward_by_outgoing(out.user_channel_id, fulfilled ? fulfilled->id : failed->id);
    if (!found) {
        if (log_) log_("cannot read a forward: " + found.error().message);
        return {};
    }
    // No record means that this outgoing HTLC did not come from a forward.
    if (!*found) return {};
    ForwardRecord f = std::move(**found);
    if (fulfilled) {
        // Failed is accepted as well as Offered, so a late preimage still replaces a failure that
        // has not been settled. A repeated event for a Fulfilled or Settled forward changes
        // nothing.
        if (f.state != ForwardStateCode::Offered && f.state != ForwardStateCode::Failed) return {};
        // The preimage wins over anything said before: with it the incoming HTLC is ours.
        f.state = ForwardStateCode::Fulfilled;
        f.preimage = fulfilled->preimage;
        f.failure.clear();
        if (log_) log_(describe(f) + ": fulfilled downstream");
        return store::HtlcHolds{{std::move(f)}, {}};
    }
    // Only an Offered forward can fail, so a failure arriving late cannot overwrite a preimage or
    // an earlier failure.
    if (f.state != ForwardStateCode::Offered) return {};
    auto secret = secret_of(f);
    if (!secret) return {};
    const auto& removal = failed->removal;
    if (removal.kind == channel::Removal::FailMalformed) {
        // The next hop could not read its onion: we tell the payer with our own packet, the
        // code and the onion's hash it gave.
        std::vector<std::uint8_t> failure{static_cast<std::uint8_t>(removal.failure_code >> 8),
                                          static_cast<std::uint8_t>(removal.failure_code)};
        failure.insert(failure.end(), removal.onion_sha256.begin(), removal.onion_sha256.end());
        f.failure = onion::build_error_packet(*secret, failure);
        f.failure_reason = "the next hop could not read its onion (code " + std::to_string(removal.failure_code) + ")";
    } else if (removal.reason.empty()) {
        // Timed out on the chain: the outgoing channel is gone.
        auto packet = onion::build_error_packet(*secret, wire::FailureMessage{wire::failure::PermanentChannelFailure{}});
        f.failure = packet ? std::move(*packet) : std::vector<std::uint8_t>{};
        f.failure_reason = "the outgoing channel closed on the chain and our HTLC timed out";
    } else {
        // The packet from downstream is already encrypted, so it only gets our layer added and its
        // reason stays unread here.
        f.failure = onion::wrap_error_packet(*secret, removal.reason);
        f.failure_reason = "failed downstream";
    }
    f.state = ForwardStateCode::Failed;
    if (log_) log_(describe(f) + ": " + f.failure_reason);
    return store::HtlcHolds{{std::move(f)}, {}};
}

// A failed store read comes back as nullopt, with no log line.
std::optional<crypto::Bytes32> Forwards::preimage_for(const crypto::Bytes32& payment_hash) {
    auto found = store_.forward_preimage(payment_hash);
    if (!found) return std::nullopt;
    return *found;
}

// Returns false when the store could not be read or a Decided forward still waits for its peer, so
// the caller knows to try again. An upstream answer that could not be sent does not count as
// waiting.
bool Forwards::resume(std::uint32_t block_height) {
    auto open = store_.load_open_forwards();
    if (!open) {
        log_once("load", "cannot read the forwards: " + open.error().message);
        return false;
    }
    // The store is the whole truth on what waits: a forward failed back whose answer could not go
    // upstream yet is Decided again, and holds its amount again.
    reservations_loaded_ = true;
    // All amounts are reserved before the first offer, since offer releases them on success.
    // Reserving afterwards would hold an amount that the channel already counts.
    for (const auto& f : *open)
        if (f.state == ForwardStateCode::Decided) reserve(f);
    bool waiting = false;
    for (auto& f : *open) {
        switch (f.state) {
            case ForwardStateCode::Decided:
                if (!offer(std::move(f), block_height)) waiting = true;
                break;
            case ForwardStateCode::Fulfilled:
            case ForwardStateCode::Failed: settle_upstream(std::move(f)); break;
            case ForwardStateCode::Offered:
            case ForwardStateCode::Settled: break;
        }
    }
    return !waiting;
}

// Returns false only when the forward must wait and stays Decided. True means it was offered or
// handed to fail_back.
bool Forwards::offer(ForwardRecord f, std::uint32_t block_height) {
    const auto out_id = user_channel_id_of(f.out_channel);
    const channel::ChannelState* out = channels_.channel_state(out_id);
    const bool gone = !out || outgoing_of(*out).closing;
    // A height of 0 turns this check off. An expiry exactly FORWARD_MIN_BLOCKS_TO_EXPIRY blocks
    // ahead still goes out; one block less is too late.
    const bool too_late = block_height != 0 && f.out_cltv_expiry < block_height + FORWARD_MIN_BLOCKS_TO_EXPIRY;
    if (gone || too_late) {
        // This first choice stays only when the channel is no longer known, since the other two
        // failures carry an update built from its state.
        wire::FailureMessage failure = wire::failure::UnknownNextPeer{};
        if (out && too_late) {
            wire::failure::ExpiryTooSoon soon;
            soon.channel_update = channel_update(*out, false);
            failure = soon;
        } else if (out) {
            wire::failure::ChannelDisabled disabled;
            disabled.channel_update = channel_update(*out, true);
            failure = disabled;
        }
        fail_back(std::move(f), failure,
                  gone ? "the outgoing channel closed before the forward went out"
                       : "the outgoing channel was away until too close to the HTLC's expiry");
        return true;
    }
    // Until its peer is back the forward waits (a restart leaves every peer away at first).
    if (!out->is_usable()) return false;
    const std::string what = describe(f);
    channels_.reach("before-offer:forward");
    // The outgoing HTLC id is known only inside the callback, which therefore builds both the
    // onion to send and the Offered record carrying that id. settled later finds the forward by
    // it. The onion is dropped from the record because it is not needed after the offer.
    auto offered = channels_.offer_htlc(
        out_id, f.out_amount_msat, f.payment_hash, f.out_cltv_expiry,
        [&](std::uint64_t htlc_id) -> Result<channel::ChannelManager::OfferedHtlc> {
            channel::ChannelManager::OfferedHtlc offer;
            offer.onion = f.onion;
            ForwardRecord next = f;
            next.state = ForwardStateCode::Offered;
            next.out_htlc_id = htlc_id;
            next.onion.clear();
            offer.forward = std::move(next);
            return offer;
        });
    if (offered) {
        // The channel counts the HTLC now.
        release(f);
        if (log_) log_(what + ": offered as HTLC " + std::to_string(*offered));
        return true;
    }
    wire::failure::TemporaryChannelFailure failure;
    failure.channel_update = channel_update(*out, false);
    fail_back(std::move(f), failure, "the outgoing channel refused the HTLC: " + offered.error().message);
    return true;
}

// The reservation goes first, whatever happens next. Failed is set only on this copy: if the
// incoming channel does not accept the answer, the store still has the earlier state and resume
// takes the forward up from there.
void Forwards::fail_back(ForwardRecord f, const wire::FailureMessage& failure, const std::string& why) {
    release(f);
    auto secret = secret_of(f);
    if (!secret) return;
    auto packet = onion::build_error_packet(*secret, failure);
    if (!packet) return;
    f.state = ForwardStateCode::Failed;
    f.failure = std::move(*packet);
    f.failure_reason = why;
    if (log_) log_(describe(f) + ": failing back: " + why);
    settle_upstream(std::move(f));
}

// The table is keyed by incoming HTLC, so finding one outgoing channel's total means scanning it
// all. The sum saturates, as a wrapped total would make the channel look almost unreserved.
std::uint64_t Forwards::reserved_on(const channel::UserChannelId& out) const {
    std::uint64_t total = 0;
    for (const auto& [_, held] : reserved_)
        if (held.first == out) total = channel::saturating_add(total, held.second);
    return total;
}

// The incoming channel and HTLC id form the key, so reserving the same forward again overwrites
// its entry instead of counting it twice. This lets resume reserve on each call.
void Forwards::reserve(const ForwardRecord& f) {
    reserved_[{user_channel_id_of(f.in_channel), f.in_htlc_id}] = {user_channel_id_of(f.out_channel), f.out_amount_msat};
}

void Forwards::release(const ForwardRecord& f) { reserved_.erase({user_channel_id_of(f.in_channel), f.in_htlc_id}); }

// The table is empty after a restart while the store may still have Decided forwards. Loading them
// before the first decision keeps their amounts from being promised again; afterwards the flag
// skips the read.
void Forwards::take_up_reservations() {
    if (reservations_loaded_) return;
    auto open = store_.load_open_forwards();
    if (!open) return;  // tried again at the next decision
    reservations_loaded_ = true;
    for (const auto& f : *open)
        if (f.state == ForwardStateCode::Decided) reserve(f);
}

// Expects a Fulfilled or Failed record and sends the matching removal to the incoming channel.
// Without a preimage the HTLC is failed with the stored packet.
void Forwards::settle_upstream(ForwardRecord f) {
    channel::RemoveHtlc removal;
    removal.id = f.in_htlc_id;
    if (f.state == ForwardStateCode::Fulfilled && f.preimage) {
        removal.kind = channel::Removal::Fulfill;
        removal.preimage = *f.preimage;
    } else {
        removal.kind = channel::Removal::Fail;
        removal.reason = f.failure;
    }
    const bool fulfil = removal.kind == channel::Removal::Fulfill;
    const std::string what = describe(f);
    // The Settled record goes along with the removal in one call. If that call fails the store is
    // left with the open state, which is what makes the retry possible.
    f.state = ForwardStateCode::Settled;
    // The fee and channel id are read here because the record is moved away in the call below.
    const std::uint64_t fee = f.fee_msat();
    const auto in_channel = user_channel_id_of(f.in_channel);
    channels_.reach("before-settle:forward");
    auto settled =
        channels_.settle_incoming(in_channel, std::move(removal), {}, store::HtlcHolds{{std::move(f)}, {}});
    if (!settled) {
        // The incoming channel went to the chain (a preimage of ours is claimed there), or its
        // store refused the state: tried again after the next change.
        log_once(what + (fulfil ? "f" : "x"), what + ": cannot answer upstream yet: " + settled.error().message);
        return;
    }
    if (log_) log_(what + (fulfil ? ": fulfilled upstream, earning " + std::to_string(fee) + " msat" : ": failed upstream"));
}

}  // namespace ln::payment
