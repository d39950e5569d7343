// The receive page: create an invoice or show an on-chain address, each with its QR code.
#include "ui/receive/receive_page.hpp"

#include "app/app.hpp"
#include "ui/theme/widgets.hpp"

namespace korvalt::ui {

std::optional<NodeCommand> receive_page(app::App& app) {
    (void)app;
    page_header("Получить", "Lightning или On-Chain");
    return std::nullopt;
}

}  // namespace korvalt::ui
