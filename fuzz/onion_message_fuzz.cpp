// Any bytes as an `onion_message` reaching a fixed node: peeled to a forward, a message for us or
// a reason to drop it, never a crash. The first byte picks how far in the input goes: 0 the whole
// message as received; 1 our hop's recipient data, sealed for us in a valid one-hop message; 2 the
// `onionmsg_tlv` itself inside a packet that authenticates, so every reader behind the keys is
// reached. What is peeled for a relay must still be a well-formed message.
#include "onion/onion_message.hpp"
#include "onion/route_blinding.hpp"
#include "onion/sphinx.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace {

using namespace ln::onion;

ln::crypto::PrivateKey repeated_key(std::uint8_t byte) {
    return ln::crypto::PrivateKey::from_bytes(std::vector<std::uint8_t>(32, byte)).value();
}

const ln::crypto::PrivateKey& node_key() {
    static const auto key = repeated_key(0x41);
    return key;
}
const ln::crypto::PrivateKey& path_session_key() {
    static const auto key = repeated_key(0x61);
    return key;
}
const ln::crypto::PrivateKey& onion_session_key() {
    static const auto key = repeated_key(0x62);
    return key;
}

ln::Result<ln::wire::OnionMessage> sealed_for_us(std::span<const std::uint8_t> recipient_data) {
    const std::vector<BlindingHop> hops = {{node_key().public_key(), {recipient_data.begin(), recipient_data.end()}}};
    auto path = build_blinded_path(hops, path_session_key());
    if (!path) return std::unexpected(path.error());
    auto built = build_onion_message({}, *path, {}, path_session_key(), onion_session_key());
    if (!built) return std::unexpected(built.error());
    return built->message;
}

ln::Result<ln::wire::OnionMessage> payload_for_us(std::span<const std::uint8_t> payload) {
    const auto path_key = path_session_key().public_key();
    auto blinded = blinded_node_key(node_key(), path_key);
    if (!blinded) return std::unexpected(blinded.error());
    const std::vector<OnionHop> hops = {{blinded->public_key(), {payload.begin(), payload.end()}}};
    auto packet = build_packet(hops, onion_session_key(), {}, LARGE_ONION_MESSAGE_PAYLOADS_SIZE);
    if (!packet) return std::unexpected(packet.error());
    return ln::wire::OnionMessage{path_key, std::move(*packet), {}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    ln::Result<ln::wire::OnionMessage> message = ln::fail("unset");
    switch (data[0] % 3) {
        case 0: message = ln::wire::OnionMessage::decode(input); break;
        case 1: message = sealed_for_us(input); break;
        default: message = payload_for_us(input);
    }
    if (!message) return 0;
    const auto peeled = peel_onion_message(*message, node_key());
    if (!peeled) {
        if (peeled.error().message.empty()) __builtin_trap();
        return 0;
    }
    if (const auto* forward = std::get_if<OnionMessageToForward>(&*peeled)) {
        if (forward->message.onion_message_packet.size() != message->onion_message_packet.size()) __builtin_trap();
        if (!forward->message.encode()) __builtin_trap();
    }
    return 0;
}
