/*
 * Wraps payloads for a list of hops into one fixed-size layered packet and peels a single layer
 * off again. Each hop's secret comes from ECDH with an ephemeral key that changes from hop to hop,
 * and yields the rho key for encryption and the mu key for the HMAC. Wrapping runs from the last
 * hop to the first, since each entry holds the HMAC of the packet inside it. build_onion and
 * peel_onion handle the 1300-byte form with structured failures, build_packet and peel_packet
 * other sizes with text errors; both pairs share wrap_payloads and peel_layer.
 */
#include "onion/sphinx.hpp"

#include "wire/codec.hpp"

#include <algorithm>

namespace ln::onion {

namespace {

constexpr std::size_t HMAC_SIZE = 32;
// The version byte and the 33-byte ephemeral key come first, so with 1300 bytes of payloads a
// packet is 34 + 1300 + 32 = 1366 bytes long.
constexpr std::size_t HOP_PAYLOADS_OFFSET = 1 + 33;


//! The bytes one hop's entry takes: the BigSize length, the payload and the next HMAC.
std::size_t entry_size(std::size_t payload_size) {
    // A 100-byte payload takes 1 + 100 + 32 = 133 bytes; one of 300 takes 3 + 300 + 32 = 335, as
    // BigSize needs three bytes from 253 up.
    return wire::encode_bigsize(payload_size).size() + payload_size + HMAC_SIZE;
}

// Covers the payloads in their encrypted form, then the associated data, so sender and hop must
// pass the same associated data or the check fails.
crypto::Bytes32 packet_hmac(const SharedSecret& secret, crypto::ByteView hop_payloads,
                            crypto::ByteView associated_data) {
    std::vector<std::uint8_t> covered(hop_payloads.begin(), hop_payloads.end());
    covered.insert(covered.end(), associated_data.begin(), associated_data.end());
    return crypto::hmac_sha256(derive_key("mu", secret), covered);
}

//! The factor each ephemeral key is multiplied by for the next hop.
crypto::Bytes32 blinding_factor(const crypto::PublicKey& ephemeral, const SharedSecret& secret) {
    std::array<std::uint8_t, 33 + 32> joined{};
    std::copy(ephemeral.bytes().begin(), ephemeral.bytes().end(), joined.begin());
    std::copy(secret.begin(), secret.end(), joined.begin() + 33);
    return crypto::sha256(joined);
}

//! The tail each hop appends when it peels, as the last hop will see it, so the sender can
//! cover it with that hop's HMAC. Hop i's padding lands where its stream runs past 1300 bytes.
std::vector<std::uint8_t> filler(std::span<const OnionHop> hops, std::span<const SharedSecret> secrets,
                                 std::size_t payloads_size) {
    std::vector<std::uint8_t> tail;
    // The last hop is left out: nobody peels after it, so its padding needs no HMAC.
    for (std::size_t i = 0; i + 1 < hops.size(); ++i) {
        const std::size_t before = tail.size();
        const std::size_t shift = entry_size(hops[i].payload.size());
        tail.resize(before + shift, 0);
        const auto stream = cipher_stream(derive_key("rho", secrets[i]), payloads_size + shift);
        // Take 1300 bytes of payloads and entries of 100, 60 and 80. Hop 0 XORs stream bytes 1300
        // to 1399 into a 100-byte tail; hop 1 grows it to 160 and XORs bytes 1200 to 1359, because
        // the shift has moved the first 100 into its payload area. The start index would wrap if
        // the entries outgrew payloads_size, which both builders rule out beforehand.
        for (std::size_t k = 0; k < tail.size(); ++k) tail[k] ^= stream[payloads_size - before + k];
    }
    return tail;
}

//! Wraps the hops' payloads into `payloads_size` bytes and returns the whole packet (version,
//! session point, payloads, HMAC) with the hops' secrets; the caller checks sizes and lengths.
Result<std::pair<std::vector<std::uint8_t>, std::vector<SharedSecret>>> wrap_payloads(
    std::span<const OnionHop> hops, const crypto::PrivateKey& session_key, crypto::ByteView associated_data,
    std::size_t payloads_size) {
    std::vector<crypto::PublicKey> route;
    for (const auto& hop : hops) route.push_back(hop.node_id);
    auto secrets = route_secrets(route, session_key);
    if (!secrets) return std::unexpected(secrets.error());
    const auto tail = filler(hops, *secrets, payloads_size);

    // The unused space starts as keystream, so it looks like the rest of the packet.
    crypto::Bytes32 session_secret{};
    std::copy(session_key.bytes().begin(), session_key.bytes().end(), session_secret.begin());
    std::vector<std::uint8_t> mix = cipher_stream(derive_key("pad", session_secret), payloads_size);
    std::fill(session_secret.begin(), session_secret.end(), 0);

    // An all-zero HMAC in the last entry marks the end of the route; peel_layer stops there and
    // returns no next packet.
    crypto::Bytes32 next_hmac{};
    for (std::size_t i = hops.size(); i-- > 0;) {
        wire::Writer entry;
        entry.bigsize(hops[i].payload.size());
        entry.bytes(hops[i].payload);
        entry.bytes(next_hmac);
        const auto& bytes = entry.data();
        // Makes room at the front by moving everything right, dropping as many bytes off the end.
        // The ranges overlap, so the copy must run backwards.
        std::copy_backward(mix.begin(), mix.end() - static_cast<std::ptrdiff_t>(bytes.size()), mix.end());
        std::copy(bytes.begin(), bytes.end(), mix.begin());
        apply_cipher_stream(derive_key("rho", (*secrets)[i]), mix);
        // The filler goes in after the encryption and before the HMAC: encrypting it here would
        // scramble it, and without it the last hop would see a tail the HMAC does not cover.
        // Earlier hops need no such step, as their shifts drop just the bytes that peeling brings
        // back.
        if (i + 1 == hops.size())
            std::copy(tail.begin(), tail.end(), mix.end() - static_cast<std::ptrdiff_t>(tail.size()));
        // Goes into the entry of the hop before or, after the first hop's round, onto the end of
        // the packet.
        next_hmac = packet_hmac((*secrets)[i], mix, associated_data);
    }

    std::vector<std::uint8_t> packet;
    packet.reserve(HOP_PAYLOADS_OFFSET + payloads_size + HMAC_SIZE);
    packet.push_back(ONION_VERSION);
    const auto session_point = session_key.public_key().bytes();
    packet.insert(packet.end(), session_point.begin(), session_point.end());
    packet.insert(packet.end(), mix.begin(), mix.end());
    packet.insert(packet.end(), next_hmac.begin(), next_hmac.end());
    return std::pair{std::move(packet), std::move(*secrets)};
}

// These failures carry a SHA-256 of the whole packet and no secret to answer under. A code other
// than the first two becomes InvalidOnionHmac.
PeelError malformed(std::uint16_t code, OnionView packet, std::string reason) {
    const auto digest = crypto::sha256(packet);
    wire::FailureMessage failure;
    if (code == wire::failure::InvalidOnionVersion::CODE)
        failure = wire::failure::InvalidOnionVersion{.sha256_of_onion = digest};
    else if (code == wire::failure::InvalidOnionKey::CODE)
        failure = wire::failure::InvalidOnionKey{.sha256_of_onion = digest};
    else
        failure = wire::failure::InvalidOnionHmac{.sha256_of_onion = digest};
    return PeelError{std::move(failure), std::nullopt, std::move(reason)};
}

}  // namespace

// Walks the ephemeral private key along the route; each hop arrives at the same secret from its
// own key and the public point it receives. An empty route gives an empty list.
Result<std::vector<SharedSecret>> route_secrets(std::span<const crypto::PublicKey> route,
                                                const crypto::PrivateKey& session_key) {
    std::vector<SharedSecret> secrets;
    crypto::PrivateKey ephemeral = session_key;
    for (std::size_t i = 0; i < route.size(); ++i) {
        secrets.push_back(ephemeral.ecdh(route[i]));
        if (i + 1 == route.size()) break;
        auto next = ephemeral.tweak_mul(blinding_factor(ephemeral.public_key(), secrets.back()));
        if (!next) return fail("onion: cannot blind the ephemeral key: " + next.error().message);
        ephemeral = std::move(*next);
    }
    return secrets;
}

Result<BuiltOnion> build_onion(std::span<const OnionHop> hops, const crypto::PrivateKey& session_key,
                               crypto::ByteView associated_data) {
    if (hops.empty() || hops.size() > MAX_HOPS)
        return fail("onion: a route has 1 to 20 hops, not " + std::to_string(hops.size()));
    std::size_t total = 0;
    for (const auto& hop : hops) {
        // peel_onion refuses lengths 0 and 1, so such a payload would build an onion its hop
        // cannot read.
        if (hop.payload.size() < 2) return fail("onion: a hop payload must be at least 2 bytes");
        total += entry_size(hop.payload.size());
    }
    // Twenty hops with 32-byte payloads take 20 * 65 = 1300 and just fit.
    if (total > HOP_PAYLOADS_SIZE)
        return fail("onion: the hop payloads take " + std::to_string(total) + " bytes, more than 1300");

    auto wrapped = wrap_payloads(hops, session_key, associated_data, HOP_PAYLOADS_SIZE);
    if (!wrapped) return std::unexpected(wrapped.error());
    BuiltOnion built;
    std::copy(wrapped->first.begin(), wrapped->first.end(), built.packet.begin());
    built.shared_secrets = std::move(wrapped->second);
    return built;
}

namespace {

//! Why a layer could not be peeled: the failure code for an unauthenticated packet (zero when
//! the HMAC checked out and this hop's entry is at fault, with the secret to answer under).
struct PeelFault {
    std::uint16_t code = 0;
    std::optional<SharedSecret> secret;
    std::string reason;
};

//! Peels one layer of a packet with `payloads_size` bytes of payloads. `min_payload` is the
//! shortest payload length the packet kind allows.
std::expected<PeeledPacket, PeelFault> peel_layer(crypto::ByteView packet, std::size_t payloads_size,
                                                  const crypto::PrivateKey& node_key, crypto::ByteView associated_data,
                                                  std::size_t min_payload) {
    // The offsets below are read unchecked, so the caller must pass 1 + 33 + payloads_size + 32
    // bytes.
    if (packet[0] != ONION_VERSION)
        return std::unexpected(PeelFault{wire::failure::InvalidOnionVersion::CODE, std::nullopt,
                                         "onion: unknown version " + std::to_string(packet[0])});
    auto ephemeral = crypto::PublicKey::parse(packet.subspan(1, 33));
    if (!ephemeral)
        return std::unexpected(PeelFault{wire::failure::InvalidOnionKey::CODE, std::nullopt,
                                         "onion: the ephemeral key is not a valid point"});
    const auto hop_payloads = packet.subspan(HOP_PAYLOADS_OFFSET, payloads_size);
    crypto::Bytes32 received_hmac{};
    std::copy_n(packet.begin() + static_cast<std::ptrdiff_t>(HOP_PAYLOADS_OFFSET + payloads_size), HMAC_SIZE,
                received_hmac.begin());

    const SharedSecret secret = node_key.ecdh(*ephemeral);
    // Comes before any decryption, so an entry error found later was made by a sender who knows
    // the secret; that is why bad_entry can return the secret for the answer.
    if (!hmac_equal(packet_hmac(secret, hop_payloads, associated_data), received_hmac))
        return std::unexpected(PeelFault{wire::failure::InvalidOnionHmac::CODE, std::nullopt,
                                         "onion: the HMAC does not match (not for us, or altered)"});
    const auto bad_entry = [&](std::string reason) {
        return std::unexpected(PeelFault{0, secret, "onion: " + std::move(reason)});
    };

    // Unwrapping as many zero bytes again yields the padding the next hop will find at its tail.
    std::vector<std::uint8_t> unwrapped(2 * payloads_size, 0);
    std::copy(hop_payloads.begin(), hop_payloads.end(), unwrapped.begin());
    apply_cipher_stream(derive_key("rho", secret), unwrapped);

    // Limited to the first half, so a long length cannot reach into the padding.
    wire::Reader reader(std::span<const std::uint8_t>(unwrapped).first(payloads_size));
    std::uint64_t length = 0;
    if (!reader.bigsize(length)) return bad_entry(std::string("the payload length is unreadable: ") + reader.error());
    if (length < min_payload) return bad_entry("the payload length " + std::to_string(length) + " is reserved");
    // The first test keeps the subtraction from wrapping. With 1300 bytes and a three-byte length,
    // 1297 remain: a payload of 1265 leaves exactly the 32 for the HMAC, and 1266 is refused.
    if (length > reader.remaining() || reader.remaining() - length < HMAC_SIZE)
        return bad_entry("the payload of " + std::to_string(length) + " bytes runs past the packet");
    PeeledPacket peeled;
    peeled.shared_secret = secret;
    reader.bytes(peeled.payload, static_cast<std::size_t>(length));
    crypto::Bytes32 next_hmac{};
    reader.array(next_hmac);
    if (next_hmac == crypto::Bytes32{}) return peeled;

    auto next_key = ephemeral->tweak_mul(blinding_factor(*ephemeral, secret));
    if (!next_key)
        return std::unexpected(PeelFault{wire::failure::InvalidOnionKey::CODE, std::nullopt,
                                         "onion: the next ephemeral key cannot be derived"});
    // For a 100-byte payload this is 133, so with 1300 bytes of payloads the next ones are bytes
    // 133 to 1432 of the 2600 unwrapped; consumed is at most payloads_size, which keeps the copy
    // inside the buffer.
    const std::size_t consumed = payloads_size - reader.remaining();
    std::vector<std::uint8_t> next;
    next.reserve(packet.size());
    next.push_back(ONION_VERSION);
    next.insert(next.end(), next_key->bytes().begin(), next_key->bytes().end());
    const auto shifted = unwrapped.begin() + static_cast<std::ptrdiff_t>(consumed);
    next.insert(next.end(), shifted, shifted + static_cast<std::ptrdiff_t>(payloads_size));
    next.insert(next.end(), next_hmac.begin(), next_hmac.end());
    peeled.next_packet = std::move(next);
    return peeled;
}

}  // namespace

std::expected<PeeledOnion, PeelError> peel_onion(OnionView packet, const crypto::PrivateKey& node_key,
                                                 crypto::ByteView associated_data) {
    auto layer = peel_layer(packet, HOP_PAYLOADS_SIZE, node_key, associated_data, 2);
    if (!layer) {
        auto& fault = layer.error();
        if (fault.code == 0) return std::unexpected(PeelError{wire::failure::InvalidOnionPayload{}, fault.secret, fault.reason});
        return std::unexpected(malformed(fault.code, packet, std::move(fault.reason)));
    }
    PeeledOnion peeled;
    peeled.payload = std::move(layer->payload);
    peeled.shared_secret = layer->shared_secret;
    if (layer->next_packet) {
        OnionBytes next{};
        std::copy(layer->next_packet->begin(), layer->next_packet->end(), next.begin());
        peeled.next_packet = next;
    }
    return peeled;
}

Result<std::vector<std::uint8_t>> build_packet(std::span<const OnionHop> hops, const crypto::PrivateKey& session_key,
                                               crypto::ByteView associated_data, std::size_t payloads_size) {
    if (hops.empty()) return fail("onion: a packet needs at least one hop");
    std::size_t total = 0;
    // Unlike build_onion, sets no hop limit beyond the space and no minimum payload length;
    // peel_packet matches this by passing 0 as its minimum.
    for (const auto& hop : hops) total += entry_size(hop.payload.size());
    if (total > payloads_size)
        return fail("onion: the payloads take " + std::to_string(total) + " bytes, more than " +
                    std::to_string(payloads_size));
    auto wrapped = wrap_payloads(hops, session_key, associated_data, payloads_size);
    if (!wrapped) return std::unexpected(wrapped.error());
    return std::move(wrapped->first);
}

Result<PeeledPacket> peel_packet(crypto::ByteView packet, const crypto::PrivateKey& node_key,
                                 crypto::ByteView associated_data) {
    if (packet.size() < HOP_PAYLOADS_OFFSET + HMAC_SIZE) return fail("onion: the packet is too short");
    // The sender's choice of size is read off the packet's length: 1366 bytes give 1300, and 32834
    // give 32768.
    const std::size_t payloads_size = packet.size() - HOP_PAYLOADS_OFFSET - HMAC_SIZE;
    auto layer = peel_layer(packet, payloads_size, node_key, associated_data, 0);
    if (!layer) return fail(layer.error().reason);
    return std::move(*layer);
}

}  // namespace ln::onion
