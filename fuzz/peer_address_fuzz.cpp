// Any text as a typed peer key, address or key@address: parsed or refused, never a crash, and
// a parsed address prints to text that parses back to it.
#include "lightning/peer_address.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)ln::peer::parse_node_id(text);
    (void)ln::peer::parse_peer_uri(text);
    auto address = ln::peer::parse_peer_address(text);
    if (address) {
        auto again = ln::peer::parse_peer_address(address->to_string());
        if (!again || *again != *address) __builtin_trap();
    }
    return 0;
}
