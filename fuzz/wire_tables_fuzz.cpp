// Any bytes through the generated decoders that are not peer messages: onion failure messages,
// the onion payload streams and the onion and blinded-path structures. The first byte picks the
// decoder; whatever decodes must encode to exactly the bytes it came from.
#include "wire/messages.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

using ln::wire::ByteView;

bool same(const std::vector<std::uint8_t>& bytes, ByteView input) { return std::ranges::equal(bytes, input); }

template <class Stream>
void stream(ByteView input) {
    auto decoded = Stream::decode(input);
    if (!decoded) return;
    ln::wire::Writer w;
    if (!decoded->encode(w) || !same(w.data(), input)) __builtin_trap();
}

template <class Structure>
void structure(ByteView input) {
    auto decoded = Structure::decode(input);
    if (!decoded) return;
    auto bytes = decoded->encode();
    if (!bytes || !same(*bytes, input)) __builtin_trap();
}

void failure_message(ByteView input) {
    auto decoded = ln::wire::decode_failure_message(input);
    if (!decoded) return;
    auto bytes = ln::wire::encode_failure_message(*decoded);
    if (!bytes || !same(*bytes, input)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    ByteView input(data + 1, size - 1);
    switch (data[0] % 8) {
        case 0:
            failure_message(input);
            break;
        case 1:
            stream<ln::wire::Payload>(input);
            break;
        case 2:
            stream<ln::wire::EncryptedDataTlv>(input);
            break;
        case 3:
            stream<ln::wire::OnionmsgTlv>(input);
            break;
        case 4:
            structure<ln::wire::BlindedPath>(input);
            break;
        case 5:
            structure<ln::wire::OnionMessagePacket>(input);
            break;
        case 6:
            structure<ln::wire::OnionPacket>(input);
            break;
        default:
            structure<ln::wire::HopPayloads>(input);
            break;
    }
    return 0;
}
