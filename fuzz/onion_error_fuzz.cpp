// Any bytes as an error packet coming back along a fixed three-hop route: a failure attributed to
// one of the three hops or an unreadable error, never a crash. Odd first bytes wrap the input as
// the body of a packet hop (first byte / 2) % 3 authenticated, so the failure reader is reached.
#include "onion/error_packet.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace {

using namespace ln::onion;

const std::vector<SharedSecret>& secrets() {
    static const std::vector<SharedSecret> route = [] {
        std::vector<SharedSecret> out(3);
        for (std::size_t i = 0; i < out.size(); ++i) out[i].fill(static_cast<std::uint8_t>(0x11 * (i + 1)));
        return out;
    }();
    return route;
}

std::vector<std::uint8_t> authenticated(std::size_t source, std::span<const std::uint8_t> body) {
    const auto hmac = ln::crypto::hmac_sha256(derive_key("um", secrets()[source]), body);
    std::vector<std::uint8_t> packet(hmac.begin(), hmac.end());
    packet.insert(packet.end(), body.begin(), body.end());
    packet = wrap_error_packet(secrets()[source], packet);
    for (std::size_t i = source; i-- > 0;) packet = wrap_error_packet(secrets()[i], packet);
    return packet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    const bool wrapped = data[0] % 2 == 1;
    const std::size_t source = (data[0] / 2) % 3;
    const auto packet =
        wrapped ? authenticated(source, input) : std::vector<std::uint8_t>(input.begin(), input.end());

    const auto decrypted = decrypt_error_packet(packet, secrets());
    if (decrypted) {
        if (decrypted->hop_index >= secrets().size()) __builtin_trap();
        if (wrapped && decrypted->hop_index > source) __builtin_trap();
        return 0;
    }
    if (decrypted.error().reason.empty()) __builtin_trap();
    if (decrypted.error().hop_index && *decrypted.error().hop_index >= secrets().size()) __builtin_trap();
    return 0;
}
