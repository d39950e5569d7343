// Any bytes as the `remote_addr` of a peer's `init`: an address or a refusal, never a crash,
// and an accepted address is one a person could type back in.
#include "peer/address_descriptor.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto address = ln::peer::decode_address_descriptor(ln::crypto::ByteView(data, size));
    if (address) {
        auto again = ln::peer::parse_peer_address(address->to_string());
        if (!again || *again != *address) __builtin_trap();
    }
    return 0;
}
