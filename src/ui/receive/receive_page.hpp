// The receive page: create an invoice or show an on-chain address, each with its QR code.
#pragma once

#include "node_manager/protocol.hpp"

#include <optional>

namespace korvalt::app {
class App;
}

namespace korvalt::ui {

//! The page's per-frame housekeeping and the page itself. Returns the command the user asked
//! for, if any.
std::optional<NodeCommand> receive_page(app::App& app);

}  // namespace korvalt::ui
