#include "channel/output_order.hpp"

#include <algorithm>
#include <numeric>

namespace ln::channel {

std::vector<std::size_t> sorted_output_order(std::span<const bitcoin::TxOut> outputs,
                                             std::span<const std::uint32_t> cltv_expiry) {
    std::vector<std::size_t> order(outputs.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const auto& x = outputs[a];
        const auto& y = outputs[b];
        if (x.value != y.value) return x.value < y.value;
        // Lexicographic over the common prefix, then the shorter script first: exactly the
        // comparison of std::vector.
        if (x.script_pubkey != y.script_pubkey) return x.script_pubkey < y.script_pubkey;
        return cltv_expiry[a] < cltv_expiry[b];
    });
    return order;
}

}  // namespace ln::channel
