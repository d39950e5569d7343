/*
 * Collects the parts of a multi-part payment and ends them together. add() takes one new part,
 * counts it with the live held parts of the same payment hash and returns the records to store:
 * this part Held, or, once the total is reached, this part Settled and the others Claimed. It
 * writes nothing itself, so its caller must store those records. resume() later walks the open
 * records, fulfilling Claimed parts and failing Held ones whose wait is over, both through
 * settle(), which passes the Settled record along with the HTLC's removal.
 */
#include "node/held_parts.hpp"

#include "encoding/hex.hpp"
#include "onion/error_packet.hpp"

#include <algorithm>
#include <map>

namespace ln::payment {
namespace {

using store::HeldPartRecord;
using store::HeldPartStateCode;

// Also part of the key in logged_, so the text must stay the same for a part between runs.
std::string describe(const HeldPartRecord& p) {
    return "part HTLC " + std::to_string(p.htlc_id) + " of " + std::to_string(p.amount_msat) + " msat on channel " +
           hex::encode(p.channel) + " for " + hex::encode(p.payment_hash);
}

}  // namespace

// The key, store and channel manager are kept by reference and must outlive this object.
HeldParts::HeldParts(const crypto::PrivateKey& node_key, store::NodeStore& store, channel::ChannelManager& channels,
                     Preimage preimage, Log log, Clock now_unix, std::uint64_t timeout_secs)
    : node_key_(node_key), store_(store), channels_(channels), preimage_(std::move(preimage)), log_(std::move(log)),
      now_(std::move(now_unix)), timeout_secs_(timeout_secs) {}

std::variant<HeldParts::Added, Refusal> HeldParts::add(const channel::ChannelState& in, const channel::Htlc& htlc,
                                                       std::span<const std::uint8_t> incoming_onion,
                                                       std::uint64_t total_msat, std::uint32_t block_height,
                                                       std::span<const HeldPartRecord> unstored) {
    // The refusal carries this HTLC's own amount and the current height, and concerns only the new
    // part: parts already held stay as they are.
    const auto unknown = [&](std::string why) {
        wire::failure::IncorrectOrUnknownPaymentDetails failure;
        failure.htlc_msat = htlc.amount_msat;
        failure.height = block_height;
        return Refusal{failure, std::move(why)};
    };
    auto stored = store_.find_parts(htlc.payment_hash);
    if (!stored) {
        wire::failure::TemporaryNodeFailure failure;
        return Refusal{failure, "cannot read the held parts: " + stored.error().message};
    }
    // A part decided earlier in this step is newer than its stored record, if it has one.
    std::vector<HeldPartRecord> parts = std::move(*stored);
    // Matched by channel and HTLC id, since ids alone repeat across channels. Replacing instead of
    // appending keeps a part from counting twice, and lets a part already claimed in this step
    // drop out of the sum below.
    for (const auto& p : unstored) {
        if (p.payment_hash != htlc.payment_hash) continue;
        auto same = std::find_if(parts.begin(), parts.end(), [&](const HeldPartRecord& q) {
            return q.htlc_id == p.htlc_id && q.channel == p.channel;
        });
        if (same != parts.end())
            *same = p;
        else
            parts.push_back(p);
    }
    const std::uint64_t now = now_();
    HeldPartRecord part;
    part.channel.assign(in.user_channel_id.begin(), in.user_channel_id.end());
    part.htlc_id = htlc.id;
    part.payment_hash = htlc.payment_hash;
    part.amount_msat = htlc.amount_msat;
    part.total_msat = total_msat;
    part.cltv_expiry = htlc.cltv_expiry;
    // Skips the onion's version byte and keeps the 33-byte ephemeral public key, so the onion must
    // hold at least 34 bytes. resume() needs this key to wrap a timeout failure.
    part.onion_key.assign(incoming_onion.begin() + 1, incoming_onion.begin() + 34);
    part.arrived_at = static_cast<std::int64_t>(now);
    part.state = HeldPartStateCode::Held;

    Added added;
    std::uint64_t sum = htlc.amount_msat;
    std::vector<HeldPartRecord> held;
    for (const auto& p : parts) {
        if (p.state != HeldPartStateCode::Held) continue;
        // Parts whose wait is over are about to fail: they no longer count.
        if (static_cast<std::uint64_t>(p.arrived_at) + timeout_secs_ <= now) continue;
        if (p.total_msat != total_msat)
            return unknown("its total of " + std::to_string(total_msat) + " msat differs from the " +
                           std::to_string(p.total_msat) + " of the parts held");
        sum += p.amount_msat;
        held.push_back(p);
    }
    added.received_msat = sum;
    // Reaching or passing the total completes the payment: with a total of 1000 msat, 400 held and
    // 700 arriving, the sum is 1100 and all parts are claimed.
    if (sum < total_msat) {
        added.holds.parts.push_back(std::move(part));
        if (log_)
            log_("holding part HTLC " + std::to_string(htlc.id) + " of " + std::to_string(htlc.amount_msat) +
                 " msat for " + hex::encode(htlc.payment_hash) + ": " + std::to_string(sum) + " of " +
                 std::to_string(total_msat) + " msat arrived");
        return added;
    }
    added.complete = true;
    // This part is fulfilled by the step that is deciding it, so it goes straight to Settled; the
    // others still need resume() to fulfil them.
    part.state = HeldPartStateCode::Settled;
    added.holds.parts.push_back(std::move(part));
    for (auto& p : held) {
        p.state = HeldPartStateCode::Claimed;
        added.holds.parts.push_back(std::move(p));
    }
    if (log_)
        log_("the parts for " + hex::encode(htlc.payment_hash) + " add up to " + std::to_string(sum) +
             " msat: claiming all " + std::to_string(held.size() + 1));
    return added;
}

std::optional<std::uint64_t> HeldParts::resume() {
    auto open = store_.load_open_parts();
    if (!open) {
        if (logged_.insert("load").second && log_) log_("cannot read the held parts: " + open.error().message);
        return std::nullopt;
    }
    const std::uint64_t now = now_();
    // The wait of a payment's parts runs from its first part.
    std::map<crypto::Bytes32, std::uint64_t> first_arrival;
    for (const auto& p : *open) {
        if (p.state != HeldPartStateCode::Held) continue;
        auto [it, fresh] = first_arrival.emplace(p.payment_hash, static_cast<std::uint64_t>(p.arrived_at));
        // The store's order is not relied on: the earliest arrival wins.
        if (!fresh) it->second = std::min(it->second, static_cast<std::uint64_t>(p.arrived_at));
    }
    std::optional<std::uint64_t> next;
    for (auto& p : *open) {
        channel::RemoveHtlc removal;
        removal.id = p.htlc_id;
        if (p.state == HeldPartStateCode::Claimed) {
            auto preimage = preimage_(p.payment_hash);
            // Without a preimage the part stays Claimed and is tried again on the next run; it
            // adds nothing to the returned time.
            if (!preimage) continue;
            removal.kind = channel::Removal::Fulfill;
            removal.preimage = *preimage;
            settle(std::move(p), std::move(removal), "fulfilled");
            continue;
        }
        // With a 60 s wait and parts that arrived at 100 and 130, both end at 160: at 159 this
        // returns 160, at 160 both are failed.
        const std::uint64_t deadline = first_arrival[p.payment_hash] + timeout_secs_;
        if (now < deadline) {
            next = next ? std::min(*next, deadline) : deadline;
            continue;
        }
        auto key = crypto::PublicKey::parse(p.onion_key);
        if (!key) continue;
        // The ECDH of our node key and the stored ephemeral key gives back the secret shared with
        // the sender, so the failure can be wrapped without keeping the onion.
        auto packet = onion::build_error_packet(node_key_.ecdh(*key), wire::FailureMessage{wire::failure::MppTimeout{}});
        if (!packet) continue;
        removal.kind = channel::Removal::Fail;
        removal.reason = std::move(*packet);
        settle(std::move(p), std::move(removal), "failed: the other parts did not arrive in time");
    }
    return next;
}

void HeldParts::settle(HeldPartRecord part, channel::RemoveHtlc removal, const std::string& what) {
    channel::UserChannelId id{};
    if (part.channel.size() != id.size()) return;
    std::copy(part.channel.begin(), part.channel.end(), id.begin());
    // Taken before the part is moved into the holds below, as the log lines still need it.
    const std::string name = describe(part);
    part.state = HeldPartStateCode::Settled;
    channels_.reach("before-settle:part");
    auto settled = channels_.settle_incoming(id, std::move(removal), {}, store::HtlcHolds{{}, {std::move(part)}});
    if (!settled) {
        // resume() comes back to a part that could not be settled, so the same line is logged once
        // per part and outcome.
        if (logged_.insert(name + what).second && log_) log_(name + ": cannot be " + what + " yet: " + settled.error().message);
        return;
    }
    if (log_) log_(name + ": " + what);
}

}  // namespace ln::payment
