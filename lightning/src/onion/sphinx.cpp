#include "onion/sphinx.hpp"

#include "wire/codec.hpp"

#include <algorithm>

namespace ln::onion {

namespace {

constexpr std::size_t HMAC_SIZE = 32;
constexpr std::size_t HOP_PAYLOADS_OFFSET = 1 + 33;
constexpr std::size_t HMAC_OFFSET = HOP_PAYLOADS_OFFSET + HOP_PAYLOADS_SIZE;

using HopPayloads = std::array<std::uint8_t, HOP_PAYLOADS_SIZE>;

//! The bytes one hop's entry takes: the BigSize length, the payload and the next HMAC.
std::size_t entry_size(std::size_t payload_size) {
    return wire::encode_bigsize(payload_size).size() + payload_size + HMAC_SIZE;
}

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
std::vector<std::uint8_t> filler(std::span<const OnionHop> hops, std::span<const SharedSecret> secrets) {
    std::vector<std::uint8_t> tail;
    for (std::size_t i = 0; i + 1 < hops.size(); ++i) {
        const std::size_t before = tail.size();
        const std::size_t shift = entry_size(hops[i].payload.size());
        tail.resize(before + shift, 0);
        const auto stream = cipher_stream(derive_key("rho", secrets[i]), HOP_PAYLOADS_SIZE + shift);
        for (std::size_t k = 0; k < tail.size(); ++k) tail[k] ^= stream[HOP_PAYLOADS_SIZE - before + k];
    }
    return tail;
}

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

PeelError bad_entry(const SharedSecret& secret, std::string reason) {
    return PeelError{wire::failure::InvalidOnionPayload{}, secret, "onion: " + std::move(reason)};
}

}  // namespace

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
        if (hop.payload.size() < 2) return fail("onion: a hop payload must be at least 2 bytes");
        total += entry_size(hop.payload.size());
    }
    if (total > HOP_PAYLOADS_SIZE)
        return fail("onion: the hop payloads take " + std::to_string(total) + " bytes, more than 1300");

    std::vector<crypto::PublicKey> route;
    for (const auto& hop : hops) route.push_back(hop.node_id);
    auto secrets = route_secrets(route, session_key);
    if (!secrets) return std::unexpected(secrets.error());
    const auto tail = filler(hops, *secrets);

    // The unused space starts as keystream, so it looks like the rest of the packet.
    HopPayloads mix{};
    crypto::Bytes32 session_secret{};
    std::copy(session_key.bytes().begin(), session_key.bytes().end(), session_secret.begin());
    const auto padding = cipher_stream(derive_key("pad", session_secret), HOP_PAYLOADS_SIZE);
    std::fill(session_secret.begin(), session_secret.end(), 0);
    std::copy(padding.begin(), padding.end(), mix.begin());

    crypto::Bytes32 next_hmac{};
    for (std::size_t i = hops.size(); i-- > 0;) {
        wire::Writer entry;
        entry.bigsize(hops[i].payload.size());
        entry.bytes(hops[i].payload);
        entry.bytes(next_hmac);
        const auto& bytes = entry.data();
        std::copy_backward(mix.begin(), mix.end() - static_cast<std::ptrdiff_t>(bytes.size()), mix.end());
        std::copy(bytes.begin(), bytes.end(), mix.begin());
        apply_cipher_stream(derive_key("rho", (*secrets)[i]), mix);
        if (i + 1 == hops.size())
            std::copy(tail.begin(), tail.end(), mix.end() - static_cast<std::ptrdiff_t>(tail.size()));
        next_hmac = packet_hmac((*secrets)[i], mix, associated_data);
    }

    BuiltOnion built;
    built.packet[0] = ONION_VERSION;
    const auto session_point = session_key.public_key().bytes();
    std::copy(session_point.begin(), session_point.end(), built.packet.begin() + 1);
    std::copy(mix.begin(), mix.end(), built.packet.begin() + HOP_PAYLOADS_OFFSET);
    std::copy(next_hmac.begin(), next_hmac.end(), built.packet.begin() + HMAC_OFFSET);
    built.shared_secrets = std::move(*secrets);
    return built;
}

std::expected<PeeledOnion, PeelError> peel_onion(OnionView packet, const crypto::PrivateKey& node_key,
                                                 crypto::ByteView associated_data) {
    if (packet[0] != ONION_VERSION)
        return std::unexpected(malformed(wire::failure::InvalidOnionVersion::CODE, packet,
                                         "onion: unknown version " + std::to_string(packet[0])));
    auto ephemeral = crypto::PublicKey::parse(packet.subspan(1, 33));
    if (!ephemeral)
        return std::unexpected(malformed(wire::failure::InvalidOnionKey::CODE, packet,
                                         "onion: the ephemeral key is not a valid point"));
    const auto hop_payloads = packet.subspan(HOP_PAYLOADS_OFFSET, HOP_PAYLOADS_SIZE);
    crypto::Bytes32 received_hmac{};
    std::copy_n(packet.begin() + HMAC_OFFSET, HMAC_SIZE, received_hmac.begin());

    const SharedSecret secret = node_key.ecdh(*ephemeral);
    if (!hmac_equal(packet_hmac(secret, hop_payloads, associated_data), received_hmac))
        return std::unexpected(malformed(wire::failure::InvalidOnionHmac::CODE, packet,
                                         "onion: the HMAC does not match (not for us, or altered)"));

    // Unwrapping 1300 more zero bytes yields the padding the next hop will find at its tail.
    std::vector<std::uint8_t> unwrapped(2 * HOP_PAYLOADS_SIZE, 0);
    std::copy(hop_payloads.begin(), hop_payloads.end(), unwrapped.begin());
    apply_cipher_stream(derive_key("rho", secret), unwrapped);

    wire::Reader reader(std::span<const std::uint8_t>(unwrapped).first(HOP_PAYLOADS_SIZE));
    std::uint64_t length = 0;
    if (!reader.bigsize(length))
        return std::unexpected(
            bad_entry(secret, std::string("the payload length is unreadable: ") + reader.error()));
    if (length < 2)
        return std::unexpected(
            bad_entry(secret, "the payload length " + std::to_string(length) + " is reserved"));
    if (length > reader.remaining() || reader.remaining() - length < HMAC_SIZE)
        return std::unexpected(
            bad_entry(secret, "the payload of " + std::to_string(length) + " bytes runs past the packet"));
    PeeledOnion peeled;
    peeled.shared_secret = secret;
    reader.bytes(peeled.payload, static_cast<std::size_t>(length));
    crypto::Bytes32 next_hmac{};
    reader.array(next_hmac);
    if (next_hmac == crypto::Bytes32{}) return peeled;

    auto next_key = ephemeral->tweak_mul(blinding_factor(*ephemeral, secret));
    if (!next_key)
        return std::unexpected(malformed(wire::failure::InvalidOnionKey::CODE, packet,
                                         "onion: the next ephemeral key cannot be derived"));
    const std::size_t consumed = HOP_PAYLOADS_SIZE - reader.remaining();
    OnionBytes next{};
    next[0] = ONION_VERSION;
    std::copy(next_key->bytes().begin(), next_key->bytes().end(), next.begin() + 1);
    std::copy_n(unwrapped.begin() + static_cast<std::ptrdiff_t>(consumed), HOP_PAYLOADS_SIZE,
                next.begin() + HOP_PAYLOADS_OFFSET);
    std::copy(next_hmac.begin(), next_hmac.end(), next.begin() + HMAC_OFFSET);
    peeled.next_packet = next;
    return peeled;
}

}  // namespace ln::onion
