/*
 * Decides the fate of HTLCs that arrive, settles those we sent, and keeps a list of payments for
 * callers. An arriving HTLC has its onion peeled in decide_incoming(), then goes to forwards_ when
 * it is to travel on, or is matched with our invoice and, if only a part, held in parts_. Results
 * of our own payments go to outbound_ first. Changed records are handed back to the caller to
 * store, and payments_stored() merges them into the snapshot under its mutex. Held parts and
 * forwards move on in after_change(), which acts when holds_stored() has flagged a change, a
 * forward still waits or a deadline has passed.
 */
#include "node/payments.hpp"

#include "bitcoin/network.hpp"
#include "crypto/hash.hpp"
#include "encoding/hex.hpp"
#include "invoice/invoice.hpp"
#include "invoice/receive.hpp"
#include "onion/error_packet.hpp"
#include "onion/sphinx.hpp"
#include "payment/payment_failure.hpp"
#include "payment/final_hop.hpp"
#include "payment/outbound.hpp"
#include "payment/payment_attempts.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace ln::payment {
namespace {

using store::LightningPaymentRecord;
using store::PaymentDirectionCode;
using store::PaymentStatusCode;

// Empty strings in the record mean that nothing was recorded, so those fields stay unset in the
// details instead of showing as empty text. A fee is given for outbound payments only.
PaymentDetails details_of(const LightningPaymentRecord& r) {
    PaymentDetails d;
    std::copy(r.payment_hash.begin(), r.payment_hash.end(), d.id.begin());
    d.is_onchain = false;
    d.direction = r.direction == PaymentDirectionCode::Inbound ? PaymentDirection::Inbound : PaymentDirection::Outbound;
    d.status = status_of(r.status);
    d.amount_msat = r.amount_msat;
    if (r.direction == PaymentDirectionCode::Outbound) d.fee_paid_msat = r.fee_msat;
    if (!r.description.empty()) d.description = r.description;
    d.created_at = r.created_at;
    if (r.preimage) {
        d.preimage.emplace();
        std::copy(r.preimage->begin(), r.preimage->end(), d.preimage->begin());
    }
    if (!r.failure_reason.empty()) d.failure_reason = r.failure_reason;
    d.failure = r.failure;
    return d;
}

// The answer that tells the payer to try again later: this node could not decide now.
wire::FailureMessage temporary_failure() { return wire::failure::TemporaryNodeFailure{}; }

}  // namespace

// outbound_ keeps references to node_key_ and store_, and the callbacks capture this, so the
// object must stay at its address once built. outbound_ is given log_ and now_ because the
// parameters have been moved from by then; those members therefore have to be initialised before
// it.
Payments::Payments(Network network, crypto::PrivateKey node_key, store::NodeStore& store,
                   channel::ChannelManager& channels, OutboundPayments::GraphSource graph,
                   OutboundPayments::Post post, Log log, Clock now_unix, RetryLimits limits, ForwardPolicy policy,
                   std::uint64_t mpp_timeout_secs)
    : network_(network),
      node_key_(std::move(node_key)),
      node_id_(node_key_.public_key()),
      store_(store),
      channels_(channels),
      log_(std::move(log)),
      now_(std::move(now_unix)),
      outbound_(network_, node_key_, store_, channels_, std::move(graph), std::move(post), log_, now_, limits),
      forwards_(bitcoin::genesis_hash(network), node_key_, store, channels, policy,
                [this](const std::string& line) { this->log(line); }, now_),
      parts_(
          node_key_, store, channels, [this](const crypto::Bytes32& hash) { return received_preimage(hash); },
          [this](const std::string& line) { this->log(line); }, now_, mpp_timeout_secs) {
    // Records that outbound_ changes outside a channel step reach the snapshot this way; those
    // changed in a channel step are returned by outgoing_settled() instead.
    outbound_.set_stored([this](const std::vector<LightningPaymentRecord>& records) { payments_stored(records); });
}

void Payments::log(const std::string& line) const {
    if (log_) log_("payments: " + line);
}

Result<void> Payments::load() {
    auto records = store_.load_lightning_payments();
    if (!records) return std::unexpected(records.error());
    std::vector<PaymentDetails> listed;
    for (const auto& record : *records) listed.push_back(details_of(record));
    {
        // The list is built before the lock is taken, so readers wait only for the move.
        std::lock_guard lock(snapshot_mutex_);
        snapshot_ = std::move(listed);
    }
    // Must follow the assignment above: resume() may change statuses, and the list built from the
    // records as first read would overwrite them.
    payments_stored(outbound_.resume(*records));
    return {};
}

void Payments::payments_stored(const std::vector<LightningPaymentRecord>& records) {
    std::lock_guard lock(snapshot_mutex_);
    for (const auto& record : records) {
        auto listed = details_of(record);
        // The hash alone is not enough to find the entry: a payment to our own invoice has an
        // inbound and an outbound record with the same hash.
        auto same = std::find_if(snapshot_.begin(), snapshot_.end(), [&](const PaymentDetails& d) {
            return d.id == listed.id && d.direction == listed.direction;
        });
        if (same != snapshot_.end()) {
            *same = std::move(listed);
        } else {
            // Kept in the store's order: by time, a new payment after those of the same second.
            auto later = std::upper_bound(snapshot_.begin(), snapshot_.end(), listed.created_at,
                                          [](std::int64_t at, const PaymentDetails& d) { return at < d.created_at; });
            // With entries at 100, 105, 105 and 110, a new one at 105 lands just before 110. The
            // search needs the snapshot to be sorted by time already.
            snapshot_.insert(later, std::move(listed));
        }
    }
}

std::vector<PaymentDetails> Payments::list() const {
    std::lock_guard lock(snapshot_mutex_);
    return snapshot_;
}

std::expected<crypto::Bytes32, PaymentFailure> Payments::send(std::string_view text,
                                                              std::optional<std::uint64_t> amount_msat,
                                                              std::uint32_t block_height) {
    return outbound_.send(text, amount_msat, block_height);
}

// A decision without a removal leaves the HTLC standing, as for a part whose payment is not
// complete yet. The record of a claimed payment travels in the decision and is not written here,
// so it can be stored together with the channel's change.
channel::HtlcHooks::Decision Payments::decide_incoming(const channel::ChannelState& state, const channel::Htlc& htlc,
                                                       std::span<const std::uint8_t> onion_bytes,
                                                       std::uint32_t block_height,
                                                       const store::HtlcHolds& unstored) {
    Decision decision;
    const std::string what = "HTLC " + std::to_string(htlc.id) + " of " + std::to_string(htlc.amount_msat) +
                             " msat on channel " + hex::encode(state.channel_id);
    // Encrypts the failure with the secret this hop shares with the payer, so that the payer can
    // read it. If the message cannot be built, a temporary node failure is tried in its place; if
    // that fails too, the reason stays empty.
    const auto fail_back = [&](const onion::SharedSecret& secret, const wire::FailureMessage& failure,
                               const std::string& why) {
        auto packet = onion::build_error_packet(secret, failure);
        if (!packet) packet = onion::build_error_packet(secret, temporary_failure());
        decision.removal.emplace();
        decision.removal->kind = channel::Removal::Fail;
        decision.removal->reason = packet ? std::move(*packet) : std::vector<std::uint8_t>{};
        log("failing " + what + ": " + why);
        return decision;
    };
    // An onion of the wrong length yields no shared secret, so no encrypted error can be made. The
    // malformed form carries a plain failure code and the hash of the onion as we received it.
    if (onion_bytes.size() != onion::ONION_PACKET_SIZE) {
        decision.removal.emplace();
        decision.removal->kind = channel::Removal::FailMalformed;
        decision.removal->onion_sha256 = crypto::sha256(onion_bytes);
        decision.removal->failure_code = wire::failure::InvalidOnionVersion::CODE;
        return decision;
    }
    // The payment hash is covered by the onion's authentication, so an onion moved to an HTLC with
    // another hash does not peel.
    auto peeled = onion::peel_onion(onion::OnionView(onion_bytes.data(), onion::ONION_PACKET_SIZE), node_key_,
                                    htlc.payment_hash);
    if (!peeled) {
        // Some peeling errors come after the shared secret was derived; those can still go back
        // encrypted, the rest only as malformed.
        if (peeled.error().shared_secret)
            return fail_back(*peeled.error().shared_secret, peeled.error().failure, peeled.error().reason);
        decision.removal.emplace();
        decision.removal->kind = channel::Removal::FailMalformed;
        decision.removal->onion_sha256 = crypto::sha256(onion_bytes);
        decision.removal->failure_code = peeled.error().failure_code();
        log("failing " + what + " as malformed: " + peeled.error().reason);
        return decision;
    }
    const auto& secret = peeled->shared_secret;
    auto payload = onion::parse_hop_payload(peeled->payload, peeled->is_final());
    if (!payload) return fail_back(secret, payload.error().failure, payload.error().reason);
    // Zero stands for an unknown tip. This comes before the forward and final branches because
    // both are handed the height to judge the HTLC by.
    if (block_height == 0) return fail_back(secret, temporary_failure(), "the chain tip is not known yet");
    if (const auto* forward = std::get_if<onion::ForwardPayload>(&*payload)) {
        auto decided = forwards_.decide(state, htlc, onion_bytes, *peeled, *forward, block_height);
        if (auto* refusal = std::get_if<Refusal>(&decided)) return fail_back(secret, refusal->failure, refusal->reason);
        return std::move(std::get<Decision>(decided));
    }
    const auto* final_payload = std::get_if<onion::FinalPayload>(&*payload);
    if (!final_payload) return fail_back(secret, temporary_failure(), "the onion's payload cannot be read");

    // A failed read must not pass for an unknown invoice: it gives a temporary failure, so the
    // payer may try again. An invoice that is merely absent goes on as an empty optional to
    // decide_final_htlc().
    auto invoice = store_.find_inbound_payment(htlc.payment_hash);
    auto earlier = store_.find_lightning_payment(htlc.payment_hash, PaymentDirectionCode::Inbound);
    if (!invoice || !earlier)
        return fail_back(secret, temporary_failure(),
                         "cannot read the store: " + (!invoice ? invoice.error() : earlier.error()).message);
    FinalHopContext context;
    context.block_height = block_height;
    context.now_unix = now_();
    // Set once an inbound payment with this hash has succeeded, so that the decision can tell a
    // further HTLC for the same invoice from a first one.
    context.already_claimed = *earlier && (*earlier)->status == PaymentStatusCode::Succeeded;
    auto decided = decide_final_htlc(*invoice, ArrivingHtlc{htlc.payment_hash, htlc.amount_msat, htlc.cltv_expiry},
                                     *final_payload, node_key_, context);
    if (auto* refusal = std::get_if<Refusal>(&decided)) return fail_back(secret, refusal->failure, refusal->reason);

    auto& claim = std::get<Claim>(decided);
    std::uint64_t received_msat = htlc.amount_msat;
    // An HTLC of 40,000 msat whose onion names a total of 100,000 is a part and goes to parts_;
    // one naming a total of 40,000 carries the payment alone and skips this block.
    if (final_payload->total_msat() > htlc.amount_msat) {
        // A part of a multi-part payment: held until the parts add up.
        auto added = parts_.add(state, htlc, onion_bytes, final_payload->total_msat(), block_height, unstored.parts);
        if (auto* refusal = std::get_if<Refusal>(&added)) return fail_back(secret, refusal->failure, refusal->reason);
        auto& part = std::get<HeldParts::Added>(added);
        decision.holds = std::move(part.holds);
        // Incomplete: the holds go back to be stored, with no removal and no record. Only the part
        // that completes the sum goes on to the claim below, and the amount recorded is then that
        // of all the parts.
        if (!part.complete) return decision;
        received_msat = part.received_msat;
    }
    decision.removal.emplace();
    decision.removal->kind = channel::Removal::Fulfill;
    std::copy(claim.preimage.begin(), claim.preimage.end(), decision.removal->preimage.begin());
    // received_preimage() gives out the preimage only once this record is stored as succeeded, so
    // claims of the other parts through it depend on this record.
    LightningPaymentRecord r;
    r.payment_hash = htlc.payment_hash;
    r.direction = PaymentDirectionCode::Inbound;
    r.status = PaymentStatusCode::Succeeded;
    r.amount_msat = received_msat;
    // Relies on decide_final_htlc() giving a Claim only when there is an invoice.
    r.description = (*invoice)->description;
    r.created_at = static_cast<std::int64_t>(context.now_unix);
    r.bolt11 = (*invoice)->bolt11;
    // incoming_lost() compares this channel and HTLC id to recognise the payment if the HTLC is
    // later taken back on the chain.
    r.channel.assign(state.user_channel_id.begin(), state.user_channel_id.end());
    r.htlc_id = htlc.id;
    decision.records.push_back(std::move(r));
    log("claiming " + what + " for " + hex::encode(htlc.payment_hash));
    return decision;
}

// Fails an HTLC for a reason found outside the onion. The onion is peeled only for its shared
// secret, which even a failed peel may give; what it asks for is not looked at.
channel::RemoveHtlc Payments::refuse_incoming(const channel::ChannelState& state, const channel::Htlc& htlc,
                                              std::span<const std::uint8_t> onion_bytes, const std::string& why) {
    channel::RemoveHtlc removal;
    removal.id = htlc.id;
    log("failing HTLC " + std::to_string(htlc.id) + " of " + std::to_string(htlc.amount_msat) + " msat on channel " +
        hex::encode(state.channel_id) + ": " + why);
    std::optional<onion::SharedSecret> secret;
    if (onion_bytes.size() == onion::ONION_PACKET_SIZE) {
        auto peeled = onion::peel_onion(onion::OnionView(onion_bytes.data(), onion::ONION_PACKET_SIZE), node_key_,
                                        htlc.payment_hash);
        if (peeled) secret = peeled->shared_secret;
        else if (peeled.error().shared_secret) secret = *peeled.error().shared_secret;
    }
    if (!secret) {
        // Without a readable onion only a malformed failure can go back.
        removal.kind = channel::Removal::FailMalformed;
        removal.onion_sha256 = crypto::sha256(onion_bytes);
        removal.failure_code = wire::failure::InvalidOnionVersion::CODE;
        return removal;
    }
    // The payer may try again later, or over another channel: the channel itself is fine.
    wire::failure::TemporaryChannelFailure failure;
    failure.channel_update = forwards_.channel_update(state, false);
    auto packet = onion::build_error_packet(*secret, failure);
    removal.kind = channel::Removal::Fail;
    removal.reason = packet ? std::move(*packet) : std::vector<std::uint8_t>{};
    return removal;
}

// Gives the changed records for the caller to store, or none for other kinds of event. When
// outbound_ returns a list, even an empty one, the HTLC was its own and the lookup below is
// skipped.
std::vector<LightningPaymentRecord> Payments::outgoing_settled(const channel::ChannelState& state,
                                                               const channel::Event& event) {
    const auto* fulfilled = std::get_if<channel::HtlcFulfilled>(&event);
    const auto* failed = std::get_if<channel::HtlcFailed>(&event);
    if (!fulfilled && !failed) return {};
    if (auto records = outbound_.settled(state, event)) return std::move(*records);
    // A payment sent before payments kept their attempts: one HTLC, settled here.
    const std::uint64_t htlc_id = fulfilled ? fulfilled->id : failed->id;
    // HTLC ids count up separately in each channel, so the id finds the payment only together with
    // the channel.
    auto found = store_.find_outbound_by_htlc(state.user_channel_id, htlc_id);
    if (!found) {
        log("cannot read the payment of HTLC " + std::to_string(htlc_id) + ": " + found.error().message);
        return {};
    }
    if (!*found) return {};
    LightningPaymentRecord r = std::move(**found);
    if (fulfilled) {
        // A repeated fulfilment changes nothing, so the record is not written again.
        if (r.status == PaymentStatusCode::Succeeded) return {};
        // Whatever was said before, the preimage proves the payment was made.
        r.status = PaymentStatusCode::Succeeded;
        r.preimage = fulfilled->preimage;
        // The record may have been marked failed earlier; its reason must not stay beside a
        // succeeded status.
        r.clear_failure();
        log("paid " + hex::encode(r.payment_hash));
    } else {
        // A failure moves only a pending payment, so a late one cannot undo a success. A route
        // field that holds attempts is left alone as well, since failure_of() reads the field as a
        // plain row of keys.
        if (r.status != PaymentStatusCode::Pending || holds_attempts(r.route)) return {};
        r.mark_failed(failure_of(r, failed->removal));
        log("payment " + hex::encode(r.payment_hash) + " failed: " + r.failure_reason);
    }
    return {std::move(r)};
}

// Handles an HTLC we had claimed but whose amount the payer got back on the chain. Only a payment
// recorded as received is touched, and only if this very HTLC belongs to it, as one of its parts
// or as the single HTLC in its record.
std::vector<LightningPaymentRecord> Payments::incoming_lost(const channel::ChannelState& state,
                                                           const channel::ClaimHtlc& htlc) {
    auto found = store_.find_lightning_payment(htlc.payment_hash, store::PaymentDirectionCode::Inbound);
    if (!found || !*found || (*found)->status != PaymentStatusCode::Succeeded) return {};
    auto parts = store_.find_parts(htlc.payment_hash);
    if (!parts) {
        log("cannot read the parts of " + hex::encode(htlc.payment_hash) + ": " + parts.error().message);
        return {};
    }
    const auto on_this_channel = [&](const std::vector<std::uint8_t>& channel) {
        return std::ranges::equal(channel, state.user_channel_id);
    };
    const bool a_part = std::any_of(parts->begin(), parts->end(), [&](const store::HeldPartRecord& p) {
        return on_this_channel(p.channel) && p.htlc_id == htlc.id;
    });
    LightningPaymentRecord r = std::move(**found);
    // Another HTLC may carry the same payment hash without having paid this record; losing it
    // changes nothing.
    if (!a_part && !(on_this_channel(r.channel) && r.htlc_id == htlc.id)) return {};
    // One part of several: the others were claimed with the same preimage, which must stay ours
    // to show for them on the chain too. Only this part's amount is gone.
    if (a_part && r.amount_msat > htlc.amount_msat) {
        // If 100,000 msat came in parts of 40,000 and 60,000, losing the first leaves 60,000 and
        // the payment still succeeded. Losing the second then fails the strict comparison above,
        // so the payment is marked failed below instead of standing at zero.
        r.amount_msat -= htlc.amount_msat;
        log("part HTLC " + std::to_string(htlc.id) + " of " + std::to_string(htlc.amount_msat) + " msat of payment " +
            hex::encode(r.payment_hash) + " to us was taken back on the chain; " + std::to_string(r.amount_msat) +
            " msat received");
        return {std::move(r)};
    }
    r.mark_failed(payment_failure(PaymentFailureKind::TakenBackOnChain,
                                  "the channel was closed on the chain and the payer took the payment back after its expiry"));
    log("payment " + hex::encode(r.payment_hash) + " to us was taken back on the chain");
    return {std::move(r)};
}

// Our own received payments are asked first, then the forwards. Nothing comes back for an invoice
// of ours that has not been paid.
std::optional<crypto::Bytes32> Payments::preimage_for(const crypto::Bytes32& payment_hash) {
    if (auto ours = received_preimage(payment_hash)) return ours;
    // A payment passing through us whose next hop gave us the preimage.
    return forwards_.preimage_for(payment_hash);
}

store::HtlcHolds Payments::forward_settled(const channel::ChannelState& state, const channel::Event& event) {
    return forwards_.settled(state, event);
}

// Only raises a flag; the work waits for after_change(), so no channel is changed from within this
// call.
void Payments::holds_stored(const store::HtlcHolds&) { holds_changed_ = true; }

// Cheap to call often: it returns at once unless holds changed, a forward is still waiting or the
// deadline of the parts has passed. An empty deadline means no parts are due.
void Payments::after_change() {
    const bool parts_due = parts_deadline_ && now_() >= *parts_deadline_;
    if (!holds_changed_ && !forwards_waiting_ && !parts_due) return;
    // Settling and offering change channels, which call here again: the loop below picks those
    // changes up instead.
    if (resuming_) return;
    resuming_ = true;
    do {
        // Cleared before the work, not after it, so that holds stored by a nested call during this
        // pass raise it again and cause another pass. The loop ends with the first pass that
        // stores no holds.
        holds_changed_ = false;
        // When resume() reports that it is not finished, the flag makes the next after_change()
        // try again even if no holds changed.
        forwards_waiting_ = !forwards_.resume(channels_.block_height());
        parts_deadline_ = parts_.resume();
    } while (holds_changed_);
    resuming_ = false;
}

std::vector<std::uint8_t> Payments::own_channel_update(const channel::ChannelState& state, bool disabled) {
    return forwards_.channel_update(state, disabled);
}

// The preimage is derived anew from the node key and the invoice's nonce. It is released only
// while the inbound record stands as succeeded, so an unpaid invoice or an incomplete set of parts
// gives nothing. Read errors also end in nullopt.
std::optional<crypto::Bytes32> Payments::received_preimage(const crypto::Bytes32& payment_hash) {
    auto received = store_.find_lightning_payment(payment_hash, store::PaymentDirectionCode::Inbound);
    if (!received || !*received || (*received)->status != store::PaymentStatusCode::Succeeded) return std::nullopt;
    auto invoice = store_.find_inbound_payment(payment_hash);
    if (!invoice || !*invoice) return std::nullopt;
    auto preimage = invoice::inbound_preimage(node_key_, (*invoice)->preimage_nonce);
    // The length check keeps the copy below within its 32 bytes, and the hash check stops a
    // preimage that does not belong to this payment, as a nonce used with another node key would
    // give.
    if (preimage.size() != 32 || crypto::sha256(preimage) != payment_hash) return std::nullopt;
    crypto::Bytes32 out{};
    std::copy(preimage.begin(), preimage.end(), out.begin());
    return std::optional<crypto::Bytes32>{out};
}

// Turns the removal of a single-HTLC payment into a reason, trying the cases that carry no
// encrypted error first: a malformed failure, then an empty reason, which is read as the channel
// having closed on the chain.
PaymentFailure Payments::failure_of(const LightningPaymentRecord& record, const channel::RemoveHtlc& removal) const {
    using Kind = PaymentFailureKind;
    // The route is stored as compressed public keys of 33 bytes end to end, so 99 bytes make three
    // hops.
    const std::size_t route_length = record.route.size() / 33;
    if (removal.kind == channel::Removal::FailMalformed) return malformed_failure(removal.failure_code, route_length);
    if (removal.reason.empty())
        return payment_failure(Kind::ClosedOnChain,
                               "the channel was closed on the chain before the payment completed; its amount stayed ours");
    std::vector<crypto::PublicKey> route;
    std::vector<routing::NodeId> nodes;
    // Both lists are filled in step, so a hop's position in the secrets also finds its node id.
    // Bytes at the end too few for a whole key are ignored.
    for (std::size_t at = 0; at + 33 <= record.route.size(); at += 33) {
        auto key = crypto::PublicKey::parse(std::span(record.route).subspan(at, 33));
        if (!key) return payment_failure(Kind::Internal, "the payment failed (its stored route is damaged)");
        route.push_back(*key);
        nodes.push_back(key->bytes());
    }
    // The session key is not stored but derived again. Its inputs must be exactly those used when
    // the HTLC was sent, or the secrets differ and the error packet cannot be read.
    const auto session_key = onion_session_key(node_key_, record.payment_hash, record.channel, record.htlc_id);
    auto secrets = onion::route_secrets(route, session_key);
    if (!secrets) return payment_failure(Kind::Internal, "the payment failed (" + secrets.error().message + ")");
    return refusal_failure(onion::decrypt_error_packet(removal.reason, *secrets), nodes);
}

}  // namespace ln::payment
