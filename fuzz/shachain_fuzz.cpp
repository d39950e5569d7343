// Any bytes as stored per-commitment secrets: a store or an error, never a crash; a store that
// parses writes back the same bytes, answers for its own indexes and keeps checking inserts.
#include "channel/keys.hpp"
#include "channel/shachain.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    auto chain = ln::channel::Shachain::parse(bytes);
    if (!chain) return 0;
    const auto written = chain->serialize();
    if (!std::equal(written.begin(), written.end(), bytes.begin(), bytes.end())) __builtin_trap();
    if (const auto last = chain->last_index()) {
        if (!chain->lookup(*last)) __builtin_trap();
        if (!chain->lookup(ln::channel::FIRST_SECRET_INDEX)) __builtin_trap();
    }
    if (const auto next = chain->next_index(); next && size >= 32) {
        const std::uint64_t received = chain->received();
        const bool inserted = chain->insert(*next, bytes.last(32)).has_value();
        if (chain->received() != received + (inserted ? 1 : 0)) __builtin_trap();
    }
    return 0;
}
