/*
 * Measures the blocks passed between two tips against the shortest non-zero penalty window among
 * the channels.
 */
#include "node/node_absence.hpp"

#include <algorithm>

namespace ln {

std::optional<AbsenceDetails> judge_absence(std::uint32_t tip_before, std::uint32_t first_tip,
                                            std::span<const ChannelDetails> channels) {
    if (first_tip <= tip_before) return std::nullopt;
    std::optional<std::uint32_t> smallest;
    for (const auto& c : channels)
        if (c.penalty_window_blocks > 0)
            smallest = std::min(smallest.value_or(UINT32_MAX), c.penalty_window_blocks);
    const std::uint32_t away = first_tip - tip_before;
    // Doubled in 64 bits so it cannot overflow. With a window of 144, 72 blocks away gives no
    // finding and 73 does.
    if (!smallest || std::uint64_t{away} * 2 <= *smallest) return std::nullopt;
    return AbsenceDetails{away, *smallest};
}

}  // namespace ln
