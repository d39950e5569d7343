// Any bytes as a TLV stream: the generic record reader and the generated `init` stream codec
// accept or refuse without crashing, and accepted streams re-encode to the same bytes.
#include "wire/messages.hpp"
#include "wire/tlv.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span input(data, size);
    auto records = ln::wire::read_tlv_stream(input, [](std::uint64_t type) { return type % 4 == 0; });
    if (records) {
        ln::wire::Writer w;
        if (!ln::wire::write_tlv_stream(w, *records) || w.data() != std::vector(input.begin(), input.end()))
            __builtin_trap();
    }
    auto stream = ln::wire::InitTlvs::decode(input);
    if (stream) {
        ln::wire::Writer w;
        if (!stream->encode(w) || w.data() != std::vector(input.begin(), input.end())) __builtin_trap();
    }
    return 0;
}
