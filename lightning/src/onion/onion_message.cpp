/*
 * Builds and peels onion messages on top of the packet code in sphinx and the path code in route
 * blinding. Building puts hops blinded here in front of the destination's own, wraps each hop's
 * encrypted data in a payload and seals them all into one packet. Peeling goes the other way:
 * derive the blinded key, open the layer, decode the payload, decrypt the recipient data, and then
 * let the presence of a next packet decide between forwarding and receiving.
 */
#include "onion/onion_message.hpp"

#include "onion/route_blinding.hpp"
#include "onion/sphinx.hpp"

namespace ln::onion {

namespace {

//! Onion messages bind nothing beside the packet.
constexpr crypto::ByteView NO_ASSOCIATED_DATA{};

constexpr std::uint64_t FIRST_PAYLOAD_TYPE = 64;

Result<std::vector<std::uint8_t>> encode_stream(const auto& stream) {
    wire::Writer w;
    if (auto ok = stream.encode(w); !ok) return std::unexpected(ok.error());
    return w.take();
}

//! The recipient data of the hops we blind to reach the introduction node.
Result<std::vector<BlindingHop>> route_hops(std::span<const crypto::PublicKey> route,
                                            const crypto::PublicKey& introduction, const crypto::PublicKey& joining_key) {
    std::vector<BlindingHop> hops;
    for (std::size_t i = 0; i < route.size(); ++i) {
        wire::EncryptedDataTlv data;
        // With route {A, B} and introduction node C, A's data names B, and B's names C.
        data.next_node_id = wire::EncryptedDataTlv::NextNodeId{i + 1 < route.size() ? route[i + 1] : introduction};
        // The destination's creator encrypted C's data under its own first path key, so the last
        // hop of ours must hand over that key; the one derived from our session key would not open
        // it.
        if (i + 1 == route.size()) data.next_path_key_override = wire::EncryptedDataTlv::NextPathKeyOverride{joining_key};
        auto bytes = encode_stream(data);
        if (!bytes) return std::unexpected(bytes.error());
        hops.push_back({route[i], std::move(*bytes)});
    }
    return hops;
}

}  // namespace

Result<OutgoingOnionMessage> build_onion_message(std::span<const crypto::PublicKey> route,
                                                 const wire::BlindedPath& destination, wire::OnionmsgTlv content,
                                                 const crypto::PrivateKey& path_session_key,
                                                 const crypto::PrivateKey& onion_session_key) {
    // With no destination hops, the content would land on our last relay hop, or on nobody without
    // a route.
    if (destination.path.empty()) return fail("onion message: the destination path has no hops");
    OutgoingOnionMessage out;
    std::vector<wire::BlindedPathHop> blinded;
    crypto::PublicKey path_key = destination.first_path_key;
    out.first_node = destination.first_node_id;
    if (!route.empty()) {
        const auto* introduction = std::get_if<crypto::PublicKey>(&destination.first_node_id);
        // route_hops writes the introduction node as a node id, which a short channel id cannot
        // supply.
        if (introduction == nullptr)
            return fail("onion message: the path's introduction node is named by a channel; resolve it first");
        auto hops = route_hops(route, *introduction, destination.first_path_key);
        if (!hops) return std::unexpected(hops.error());
        auto ours = build_blinded_path(*hops, path_session_key);
        if (!ours) return std::unexpected(ours.error());
        blinded = std::move(ours->path);
        path_key = ours->first_path_key;
        out.first_node = route.front();
    }
    blinded.insert(blinded.end(), destination.path.begin(), destination.path.end());

    std::vector<OnionHop> hops;
    for (std::size_t i = 0; i < blinded.size(); ++i) {
        const bool last = i + 1 == blinded.size();
        // The content is moved in the last round only, so the final hop gets it and the earlier
        // ones start from an empty payload.
        wire::OnionmsgTlv payload = last ? std::move(content) : wire::OnionmsgTlv{};
        payload.encrypted_recipient_data = wire::OnionmsgTlv::EncryptedRecipientData{blinded[i].encrypted_recipient_data};
        auto bytes = encode_stream(payload);
        if (!bytes) return std::unexpected(bytes.error());
        hops.push_back({blinded[i].blinded_node_id, std::move(*bytes)});
    }
    auto packet = build_packet(hops, onion_session_key, NO_ASSOCIATED_DATA, ONION_MESSAGE_PAYLOADS_SIZE);
    // Nothing has been sent after the first try, so the same session key may serve again; at most
    // one packet leaves here.
    if (!packet) packet = build_packet(hops, onion_session_key, NO_ASSOCIATED_DATA, LARGE_ONION_MESSAGE_PAYLOADS_SIZE);
    if (!packet) return fail("onion message: " + packet.error().message);
    out.message.path_key = path_key;
    out.message.onion_message_packet = std::move(*packet);
    return out;
}

Result<PeeledOnionMessage> peel_onion_message(const wire::OnionMessage& message, const crypto::PrivateKey& node_key) {
    // The sender encrypted this layer to our blinded id, so it takes the tweaked key, while
    // read_blinded_hop below needs the plain node key.
    auto blinded_key = blinded_node_key(node_key, message.path_key);
    if (!blinded_key) return fail("onion message: " + blinded_key.error().message);
    auto layer = peel_packet(message.onion_message_packet, *blinded_key, NO_ASSOCIATED_DATA);
    if (!layer) return fail("onion message: " + layer.error().message);
    auto payload = wire::OnionmsgTlv::decode(layer->payload);
    if (!payload) return fail("onion message: " + payload.error().message);
    if (!payload->encrypted_recipient_data) return fail("onion message: no encrypted_recipient_data");
    auto hop = read_blinded_hop(node_key, message.path_key, payload->encrypted_recipient_data->encrypted_recipient_data);
    if (!hop) return fail("onion message: " + hop.error().message);
    // An allowed_features field that is absent, empty or all zero bytes passes.
    if (hop->data.allowed_features) {
        for (std::uint8_t byte : hop->data.allowed_features->features)
            if (byte != 0) return fail("onion message: the path allows features we do not know");
    }

    if (layer->next_packet) {
        const bool only_recipient_data = !payload->reply_path && !payload->invoice_request && !payload->invoice &&
                                         !payload->invoice_error && payload->unknown.empty();
        if (!only_recipient_data) return fail("onion message: a relay hop carries more than its recipient data");
        if (hop->data.path_id) return fail("onion message: a relay hop carries a path_id");
        OnionMessageToForward forward;
        // A node id wins when the data carries both.
        if (hop->data.next_node_id)
            forward.next = hop->data.next_node_id->node_id;
        else if (hop->data.short_channel_id)
            forward.next = hop->data.short_channel_id->short_channel_id;
        else
            return fail("onion message: the relay hop names no next node");
        // read_blinded_hop has already put an override, if there is one, in place of the derived
        // key.
        forward.message.path_key = hop->next_path_key;
        forward.message.onion_message_packet = std::move(*layer->next_packet);
        return forward;
    }

    std::size_t payload_fields = (payload->invoice_request ? 1 : 0) + (payload->invoice ? 1 : 0) +
                                 (payload->invoice_error ? 1 : 0);
    // An invoice together with an unknown record of type 65 counts as two and is refused; unknown
    // records below 64 do not count, and a total of zero passes.
    for (const auto& record : payload->unknown) payload_fields += record.type >= FIRST_PAYLOAD_TYPE ? 1 : 0;
    if (payload_fields > 1) return fail("onion message: more than one payload field");
    OnionMessageForUs received;
    if (hop->data.path_id) received.path_id = hop->data.path_id->data;
    received.content = std::move(*payload);
    return received;
}

}  // namespace ln::onion
