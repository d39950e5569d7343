/*
 * Builds, wraps and opens the packets that carry a failure back to the sender. A packet is an HMAC
 * followed by a body of two length-prefixed parts, and the cipher stream covers both. Building and
 * wrapping each apply one stream, and decrypting applies the same streams again in route order,
 * checking the HMAC after each. Once a hop matches, its body is parsed as a failure message.
 */
#include "onion/error_packet.hpp"

#include "wire/codec.hpp"

#include <algorithm>

namespace ln::onion {

namespace {

constexpr std::size_t HMAC_SIZE = 32;

crypto::Bytes32 error_hmac(const SharedSecret& secret, crypto::ByteView covered) {
    return crypto::hmac_sha256(derive_key("um", secret), covered);
}

std::expected<wire::FailureMessage, std::string> read_failure(crypto::ByteView body) {
    wire::Reader r(body);
    std::uint16_t failure_len = 0;
    std::vector<std::uint8_t> failure;
    std::uint16_t pad_len = 0;
    if (!r.u16(failure_len) || !r.bytes(failure, failure_len))
        return std::unexpected("the failure message runs past the packet");
    // The padding's bytes are not looked at, only that its stated length fits; bytes after it are
    // ignored.
    if (!r.u16(pad_len) || pad_len > r.remaining())
        return std::unexpected("the padding runs past the packet");
    auto decoded = wire::decode_failure_message(failure);
    if (!decoded) return std::unexpected("the failure message is unreadable: " + decoded.error().message);
    return std::move(*decoded);
}

}  // namespace

std::vector<std::uint8_t> build_error_packet(const SharedSecret& secret, crypto::ByteView failure_message,
                                             std::size_t padded_size) {
    // A failure of 100 bytes with padded_size 256 gets 156 zeros, so the body is 260 bytes with
    // its two length fields and the packet 292 with the HMAC.
    const std::size_t pad = failure_message.size() < padded_size ? padded_size - failure_message.size() : 0;
    wire::Writer body;
    // The length field holds 16 bits, so a caller passing raw bytes must keep them to 65535; the
    // overload taking a FailureMessage checks this before it calls here.
    body.u16(static_cast<std::uint16_t>(failure_message.size()));
    body.bytes(failure_message);
    body.u16(static_cast<std::uint16_t>(pad));
    body.bytes(std::vector<std::uint8_t>(pad, 0));

    // The HMAC is taken over the plain body before the stream is applied, which is why the sender
    // can check it only once every layer down to this hop is off.
    const auto hmac = error_hmac(secret, body.data());
    std::vector<std::uint8_t> packet(HMAC_SIZE + body.data().size());
    std::copy(hmac.begin(), hmac.end(), packet.begin());
    std::copy(body.data().begin(), body.data().end(), packet.begin() + HMAC_SIZE);
    apply_cipher_stream(derive_key("ammag", secret), packet);
    return packet;
}

Result<std::vector<std::uint8_t>> build_error_packet(const SharedSecret& secret,
                                                     const wire::FailureMessage& failure) {
    auto encoded = wire::encode_failure_message(failure);
    if (!encoded) return std::unexpected(encoded.error());
    if (encoded->size() > 0xffff) return fail("error packet: the failure message is too long");
    return build_error_packet(secret, *encoded);
}

// The length stays the same and nothing is authenticated here: a hop cannot tell whether the
// packet it passes back is intact.
std::vector<std::uint8_t> wrap_error_packet(const SharedSecret& secret, crypto::ByteView packet) {
    std::vector<std::uint8_t> wrapped(packet.begin(), packet.end());
    apply_cipher_stream(derive_key("ammag", secret), wrapped);
    return wrapped;
}

std::expected<OnionFailure, UnreadableError> decrypt_error_packet(
    crypto::ByteView packet, std::span<const SharedSecret> shared_secrets) {
    // The smallest packet is 36 bytes: the HMAC and the two 16-bit lengths. This also keeps the
    // copy and subspan below within bounds.
    if (packet.size() < HMAC_SIZE + 4)
        return std::unexpected(UnreadableError{
            std::nullopt,
            "error packet: only " + std::to_string(packet.size()) + " bytes, too short to carry a failure"});
    std::vector<std::uint8_t> data(packet.begin(), packet.end());
    std::optional<std::size_t> source;
    std::vector<std::uint8_t> opened;
    for (std::size_t i = 0; i < shared_secrets.size(); ++i) {
        // Layers come off in place and add up: at hop 2 the streams of hops 0 and 1 are already
        // removed, so the secrets must be in route order.
        apply_cipher_stream(derive_key("ammag", shared_secrets[i]), data);
        crypto::Bytes32 found{};
        std::copy_n(data.begin(), HMAC_SIZE, found.begin());
        const auto body = std::span<const std::uint8_t>(data).subspan(HMAC_SIZE);
        // The HMAC comparison stands before the test of source so that it runs in every round; the
        // first match is the one kept.
        if (hmac_equal(error_hmac(shared_secrets[i], body), found) && !source) {
            source = i;
            // A copy is needed because the later rounds go on applying streams to data and would
            // garble the opened body.
            opened = data;
        }
    }
    if (!source)
        return std::unexpected(UnreadableError{std::nullopt,
                                               "error packet: no hop on the route sent it "
                                               "(a hop altered it on the way back)"});
    auto failure = read_failure(std::span<const std::uint8_t>(opened).subspan(HMAC_SIZE));
    if (!failure)
        return std::unexpected(UnreadableError{
            source, "error packet from hop " + std::to_string(*source) + ": " + failure.error()});
    return OnionFailure{*source, std::move(*failure)};
}

}  // namespace ln::onion
