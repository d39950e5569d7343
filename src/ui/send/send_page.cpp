// The send page: pay a BOLT11 invoice or send bitcoin on-chain.
#include "ui/send/send_page.hpp"

#include "app/app.hpp"
#include "ui/theme/widgets.hpp"

namespace korvalt::ui {

std::optional<NodeCommand> send_page(app::App& app) {
    (void)app;
    page_header("Отправить", "Lightning или on-chain");
    return std::nullopt;
}

}  // namespace korvalt::ui
