// Whether the node was away from the chain long enough for a cheating peer to come close to
// keeping a revoked state's money: more than half the shortest penalty window of its channels.
// Pure: the tips and the channels in, the finding out.
#pragma once

#include "lightning/node.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace ln {

//! `tip_before`: the highest tip seen before this run; `first_tip`: the first one seen in it.
//! Channels without a penalty window (not funded yet) do not count.
std::optional<AbsenceDetails> judge_absence(std::uint32_t tip_before, std::uint32_t first_tip,
                                            std::span<const ChannelDetails> channels);

}  // namespace ln
