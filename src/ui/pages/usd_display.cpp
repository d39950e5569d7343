/*
 * Reads the saved choice of showing dollar values, falling back to the default when loading yields
 * no settings.
 */
#include "ui/pages/usd_display.hpp"

#include "storage/wallet_config.hpp"

namespace korvalt::ui {

bool dollars_wanted(const std::filesystem::path& data_dir) {
    const auto config = WalletConfig::load(data_dir);
    return config ? config->show_amounts_in_usd : WalletConfig::defaults().show_amounts_in_usd;
}

}  // namespace korvalt::ui
