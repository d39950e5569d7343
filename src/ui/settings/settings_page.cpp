// The settings page: network, node servers and display options.
#include "ui/settings/settings_page.hpp"

#include "app/app.hpp"
#include "ui/theme/widgets.hpp"

namespace korvalt::ui {

std::optional<WalletConfig> settings_page(app::App& app) {
    (void)app;
    page_header("Настройки", "Настройки узла и отображения");
    return std::nullopt;
}

}  // namespace korvalt::ui
