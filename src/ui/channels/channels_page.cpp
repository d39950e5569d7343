// The channels page: the node's channels and the form that opens one.
#include "ui/channels/channels_page.hpp"

#include "app/app.hpp"
#include "ui/theme/widgets.hpp"

namespace korvalt::ui {

std::optional<NodeCommand> channels_page(app::App& app) {
    (void)app;
    page_header("Каналы");
    return std::nullopt;
}

}  // namespace korvalt::ui
