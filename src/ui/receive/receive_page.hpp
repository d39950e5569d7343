// The receive page: create an invoice or show an on-chain address, each with its QR code.
#pragma once

#include "node_manager/protocol.hpp"

#include <optional>

namespace korvalt::app {
class App;
}

namespace korvalt::ui {

//! Draws the page inside the central panel. Returns the command the user asked for, if any.
std::optional<NodeCommand> receive_page(app::App& app);

}  // namespace korvalt::ui
