// The channels page: list, filter, open and close Lightning channels.
#pragma once

#include "node_manager/protocol.hpp"

#include <optional>

namespace korvalt::app {
class App;
}

namespace korvalt::ui {

//! Draws the page inside the central panel. Returns the command the user asked for, if any.
std::optional<NodeCommand> channels_page(app::App& app);

}  // namespace korvalt::ui
