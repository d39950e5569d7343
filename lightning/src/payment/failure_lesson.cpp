#include "payment/failure_lesson.hpp"

#include "crypto/hash.hpp"
#include "crypto/secp256k1.hpp"
#include "encoding/hex.hpp"
#include "payment/failure_text.hpp"

#include <algorithm>

namespace ln::payment {
namespace {

using namespace wire::failure;

std::string node_text(const routing::NodeId& id) { return hex::encode(std::span(id).first(8)) + "…"; }

std::string where(std::size_t hop_index, const routing::Route& route) {
    if (hop_index + 1 == route.hops.size()) return "at the payee";
    return "at hop " + std::to_string(hop_index + 1) + " of " + std::to_string(route.hops.size()) + " (node " +
           node_text(route.hops[hop_index].node_id) + ")";
}

// The channel_update a failure carries, when the failing node really signed it. Deployed nodes
// send it with or without its message type in front, and a private channel's under the alias the
// next node knows it by, so its short channel id need not be the one the route named: the policy
// only ever applies to the channel the failing node was asked to use.
std::optional<wire::ChannelUpdate> signed_update(std::span<const std::uint8_t> bytes, const routing::NodeId& signer) {
    if (bytes.size() >= 2 && bytes[0] == 0x01 && bytes[1] == 0x02) bytes = bytes.subspan(2);
    auto update = wire::ChannelUpdate::decode(bytes);
    if (!update) return std::nullopt;
    auto encoded = update->encode();
    auto key = crypto::PublicKey::parse(signer);
    if (!encoded || !key || encoded->size() < 2 + 64) return std::nullopt;
    // The signature covers the message after its type and the signature itself.
    const auto digest = crypto::sha256d(std::span(*encoded).subspan(2 + 64));
    crypto::CompactSignature signature{};
    std::copy(update->signature.begin(), update->signature.end(), signature.begin());
    if (!crypto::verify(*key, digest, signature)) return std::nullopt;
    return std::optional<wire::ChannelUpdate>{std::move(*update)};
}

template <class Failure>
const std::vector<std::uint8_t>* update_bytes(const wire::FailureMessage& failure) {
    if (const auto* f = std::get_if<Failure>(&failure)) return &f->channel_update;
    return nullptr;
}

const std::vector<std::uint8_t>* carried_update(const wire::FailureMessage& failure) {
    for (const auto* bytes :
         {update_bytes<TemporaryChannelFailure>(failure), update_bytes<AmountBelowMinimum>(failure),
          update_bytes<FeeInsufficient>(failure), update_bytes<IncorrectCltvExpiry>(failure),
          update_bytes<ExpiryTooSoon>(failure), update_bytes<ChannelDisabled>(failure)})
        if (bytes) return bytes;
    return nullptr;
}

}  // namespace

Lesson learn_from_failure(const std::expected<onion::OnionFailure, onion::UnreadableError>& failure,
                          const routing::Route& route) {
    Lesson lesson;
    std::vector<routing::NodeId> nodes;
    for (const auto& hop : route.hops) nodes.push_back(hop.node_id);
    lesson.failure = refusal_failure(failure, nodes);
    auto& text = lesson.failure.message;
    if (!failure) {
        // Someone garbled the error on its way back; nobody can be blamed for sure. A hop known
        // to have sent something unreadable is avoided.
        text = "an error that could not be read (" + failure.error().reason + ")";
        if (const auto index = failure.error().hop_index; index && *index < route.hops.size()) {
            text += ' ';
            text += where(*index, route);
            if (*index + 1 < route.hops.size()) lesson.exclude_node = route.hops[*index].node_id;
        }
        return lesson;
    }
    const std::size_t index = failure->hop_index;
    const auto& message = failure->failure;
    const std::string name = wire::failure_name(wire::failure_code(message))
                                 ? wire::failure_name(wire::failure_code(message))
                                 : "failure " + std::to_string(wire::failure_code(message));
    text = name + " " + where(std::min(index, route.hops.size() - 1), route);
    if (index + 1 >= route.hops.size()) {
        // The payee answered. Only a part that waited too long is worth sending again.
        lesson.payee_refused = !std::holds_alternative<MppTimeout>(message);
        return lesson;
    }
    // A hop before the payee: its channel towards the next hop is what failed.
    const auto& from = route.hops[index].node_id;
    const auto& next = route.hops[index + 1];
    const routing::ChannelDirection channel{next.short_channel_id, routing::direction_between(from, next.node_id)};
    const bool node_failure = std::holds_alternative<TemporaryNodeFailure>(message) ||
                              std::holds_alternative<PermanentNodeFailure>(message) ||
                              std::holds_alternative<RequiredNodeFeatureMissing>(message) ||
                              std::holds_alternative<InvalidOnionPayload>(message) ||
                              std::holds_alternative<UnknownFailure>(message);
    if (node_failure) {
        lesson.exclude_node = from;
        return lesson;
    }
    if (std::holds_alternative<TemporaryChannelFailure>(message)) {
        lesson.short_of_liquidity = channel;
        lesson.failed_amount_msat = next.amount_msat;
    }
    if (const auto* bytes = carried_update(message)) {
        if (auto update = signed_update(*bytes, from);
            update && (update->channel_flags & 1) == channel.direction && !(update->channel_flags & 2) &&
            !std::holds_alternative<TemporaryChannelFailure>(message)) {
            // Its fees or delay changed: try the channel again under the policy it signed.
            routing::ExtraEdge edge;
            edge.from = from;
            edge.to = next.node_id;
            edge.short_channel_id = next.short_channel_id;
            edge.fee_base_msat = update->fee_base_msat;
            edge.fee_proportional_millionths = update->fee_proportional_millionths;
            edge.cltv_expiry_delta = update->cltv_expiry_delta;
            edge.htlc_minimum_msat = update->htlc_minimum_msat;
            if (update->htlc_maximum_msat) edge.htlc_maximum_msat = *update->htlc_maximum_msat;
            lesson.updated_policy = edge;
            return lesson;
        }
    }
    lesson.exclude_channel = channel;
    return lesson;
}

Lesson learn_from_malformed(std::uint16_t failure_code, const routing::Route& route, const routing::NodeId& payer) {
    Lesson lesson;
    lesson.failure = malformed_failure(failure_code, route.hops.size());
    if (!route.hops.empty())
        lesson.exclude_channel =
            routing::ChannelDirection{route.hops[0].short_channel_id, routing::direction_between(payer, route.hops[0].node_id)};
    return lesson;
}

}  // namespace ln::payment
