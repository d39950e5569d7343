// Any text as a Bitcoin address: parsing gives a value or an error, never a crash; a parsed
// address writes back (lower case) and re-parses to the same output script on its networks.
#include "bitcoin/address.hpp"
#include "bitcoin/network.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto address = ln::bitcoin::parse_address(text);
    for (ln::Network network : ln::bitcoin::ALL_NETWORKS) {
        auto checked = ln::bitcoin::parse_address(text, network);
        if (!address) {
            if (checked) __builtin_trap();
            continue;
        }
        if (checked.has_value() != address->is_for(network)) __builtin_trap();
        if (!checked) continue;
        auto written = ln::bitcoin::address_from_script(address->script_pubkey, network);
        if (!written) __builtin_trap();
        auto reparsed = ln::bitcoin::parse_address(*written, network);
        if (!reparsed || reparsed->script_pubkey != address->script_pubkey) __builtin_trap();
    }
    return 0;
}
