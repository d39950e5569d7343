// Any bytes as a decrypted Lightning message: every message decoder (BOLT 1, 2, 4 and 7, through
// the one dispatcher) returns a value or an error, and whatever decodes re-encodes to exactly the
// bytes it came from, since signatures cover them and nothing a peer sent may be lost.
#include "wire/messages.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span input(data, size);
    auto message = ln::wire::decode_message(input);
    if (!message) return 0;
    auto bytes = ln::wire::encode_message(*message);
    if (!bytes || !std::ranges::equal(*bytes, input)) __builtin_trap();
    auto again = ln::wire::decode_message(*bytes);
    if (!again || *again != *message) __builtin_trap();
    return 0;
}
