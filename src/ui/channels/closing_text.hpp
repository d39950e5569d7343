// The Russian words of a channel card while the channel closes on the chain: what the close waits
// for, with its amount and the blocks left.
#pragma once

#include "node_manager/protocol.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace korvalt::ui {

//! "Возврат средств: 246,828 sat, через 143 блока" and the like, one sentence per kind of wait.
std::string closing_wait_text(const ClosingWait& wait);

//! The Russian noun form that goes with a count: `one` for 1, 21, 101…, `few` for 2-4, 22-24…,
//! `many` for 0, 5-20, 25-30, 111-114….
std::string_view russian_plural(std::uint64_t count, std::string_view one, std::string_view few,
                                std::string_view many);

}  // namespace korvalt::ui
