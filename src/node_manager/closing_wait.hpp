// Reads the node library's account of what a channel closing on the chain waits for (a short
// English sentence with its amounts and blocks) into a value the window can word in Russian.
#pragma once

#include "node_manager/protocol.hpp"

#include <string_view>

namespace korvalt {

//! The wait the sentence names, with its amount and blocks; `Unknown` for a sentence of a shape
//! this program does not know (the window still shows the channel as closing).
ClosingWait read_closing_wait(std::string_view library_text);

}  // namespace korvalt
