// Any bytes as a stored channel: a state or an error, never a crash; a state in the current form
// writes back the same bytes, one in an older form reads back the same after rewriting. The same
// bytes as a revoked commitment's stored HTLC list: a list that writes back the same, or an error.
#include "channel/state_codec.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (auto htlcs = ln::channel::parse_htlcs(bytes)) {
        const auto back = ln::channel::serialize_htlcs(*htlcs);
        if (!std::equal(back.begin(), back.end(), bytes.begin(), bytes.end())) __builtin_trap();
    }
    auto state = ln::channel::parse_state(bytes);
    if (!state) return 0;
    const auto written = ln::channel::serialize_state(*state);
    if (bytes[0] == ln::channel::STATE_FORMAT_VERSION) {
        if (!std::equal(written.begin(), written.end(), bytes.begin(), bytes.end())) __builtin_trap();
    } else if (auto again = ln::channel::parse_state(written); !again || !(*again == *state)) {
        __builtin_trap();
    }
    return 0;
}
