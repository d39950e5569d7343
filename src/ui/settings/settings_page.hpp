// The settings page: network, node servers and display options, and removing the wallet's data.
#pragma once

#include "storage/wallet_config.hpp"

#include <optional>

namespace korvalt::app {
class App;
}

namespace korvalt::ui {

//! Draws the page inside the central panel. Returns new settings to save when the user saved the form.
std::optional<WalletConfig> settings_page(app::App& app);

}  // namespace korvalt::ui
