// Any bytes as a decrypted Lightning message: every message decoder returns a value or an
// error, and whatever decodes re-encodes to a message that decodes to the same value.
#include "wire/messages.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto message = ln::wire::decode_message(std::span(data, size));
    if (!message) return 0;
    auto bytes = ln::wire::encode_message(*message);
    if (!bytes) __builtin_trap();
    auto again = ln::wire::decode_message(*bytes);
    if (!again || *again != *message) __builtin_trap();
    return 0;
}
