// Any bytes as an incoming onion for a fixed node key: a peeled layer or the failure to answer
// with, never a crash. Odd first bytes build a packet whose HMAC checks out around the input, so
// the hop entry and payload readers behind the HMAC get fuzzed too.
#include "onion/hop_payload.hpp"
#include "onion/sphinx.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace {

using namespace ln::onion;

const ln::crypto::PrivateKey& node_key() {
    static const auto key = ln::crypto::PrivateKey::from_bytes(std::vector<std::uint8_t>(32, 0x41)).value();
    return key;
}

const ln::crypto::PrivateKey& session_key() {
    static const auto key = ln::crypto::PrivateKey::from_bytes(std::vector<std::uint8_t>(32, 0x61)).value();
    return key;
}

const std::vector<std::uint8_t> ASSOCIATED_DATA(32, 0x42);

OnionBytes authenticated(std::span<const std::uint8_t> entry) {
    static const SharedSecret secret = session_key().ecdh(node_key().public_key());
    std::vector<std::uint8_t> hop_payloads(HOP_PAYLOADS_SIZE, 0);
    std::copy_n(entry.begin(), std::min(entry.size(), HOP_PAYLOADS_SIZE), hop_payloads.begin());
    apply_cipher_stream(derive_key("rho", secret), hop_payloads);
    std::vector<std::uint8_t> covered = hop_payloads;
    covered.insert(covered.end(), ASSOCIATED_DATA.begin(), ASSOCIATED_DATA.end());
    const auto hmac = ln::crypto::hmac_sha256(derive_key("mu", secret), covered);
    OnionBytes packet{};
    const auto point = session_key().public_key().bytes();
    std::copy(point.begin(), point.end(), packet.begin() + 1);
    std::copy(hop_payloads.begin(), hop_payloads.end(), packet.begin() + 34);
    std::copy(hmac.begin(), hmac.end(), packet.begin() + 34 + HOP_PAYLOADS_SIZE);
    return packet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    OnionBytes packet{};
    if (data[0] % 2 == 0)
        std::copy_n(input.begin(), std::min(input.size(), packet.size()), packet.begin());
    else
        packet = authenticated(input);

    const auto peeled = peel_onion(OnionView(packet), node_key(), ASSOCIATED_DATA);
    if (!peeled) {
        if (peeled.error().reason.empty()) __builtin_trap();
        return 0;
    }
    if (peeled->payload.size() < 2 || peeled->payload.size() > HOP_PAYLOADS_SIZE - 3 - 32) __builtin_trap();
    for (const bool is_final : {false, true}) {
        const auto payload = parse_hop_payload(peeled->payload, is_final);
        if (payload && std::holds_alternative<FinalPayload>(*payload) != is_final) __builtin_trap();
    }
    return 0;
}
