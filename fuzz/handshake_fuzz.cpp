// Any bytes as a peer's handshake acts and first frames: the responder reads act one and act
// three, the initiator reads act two, and a session reads frames; all refuse garbage cleanly.
#include "transport/handshake.hpp"

#include <cstddef>
#include <cstdint>

namespace {

using ln::crypto::PrivateKey;

const PrivateKey& key(std::uint8_t fill) {
    static const PrivateKey keys[3] = {PrivateKey::from_bytes(std::vector<std::uint8_t>(32, 0x11)).value(),
                                       PrivateKey::from_bytes(std::vector<std::uint8_t>(32, 0x21)).value(),
                                       PrivateKey::from_bytes(std::vector<std::uint8_t>(32, 0x12)).value()};
    return keys[fill % 3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span input(data, size);
    using namespace ln::transport;

    // Responder: act one from the first 50 bytes, act three from the next 66.
    ResponderHandshake responder(key(1), key(2));
    auto act_two = responder.read_act_one(input.first(std::min(size, ACT_ONE_SIZE)));
    if (act_two && size >= ACT_ONE_SIZE) {
        auto rest = input.subspan(ACT_ONE_SIZE);
        (void)responder.read_act_three(rest.first(std::min(rest.size(), ACT_THREE_SIZE)));
    }

    // Initiator: act two from the input.
    InitiatorHandshake initiator(key(0), key(1).public_key(), key(2));
    (void)initiator.act_one();
    (void)initiator.read_act_two(input.first(std::min(size, ACT_TWO_SIZE)));

    // An established session reading frames made of the input.
    InitiatorHandshake a(key(0), key(1).public_key(), key(2));
    ResponderHandshake b(key(1), key(2));
    auto two = b.read_act_one(a.act_one());
    auto done = a.read_act_two(*two);
    auto session = b.read_act_three(done->act_three);
    while (input.size() >= LENGTH_HEADER_SIZE) {
        auto length = session->decrypt_length(input.first(LENGTH_HEADER_SIZE));
        input = input.subspan(LENGTH_HEADER_SIZE);
        if (!length) break;
        auto body = input.first(std::min(input.size(), *length + TAG_SIZE));
        if (!session->decrypt_body(body)) break;
        input = input.subspan(body.size());
    }
    return 0;
}
