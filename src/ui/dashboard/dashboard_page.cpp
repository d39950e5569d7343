// The dashboard page: balances, counters, the node's identity, recent payments and liquidity.
#include "ui/dashboard/dashboard_page.hpp"

#include "app/app.hpp"
#include "ui/theme/widgets.hpp"

namespace korvalt::ui {

void dashboard_page(const app::App& app) {
    (void)app;
    page_header("Дашборд", "Обзор кошелька");
}

}  // namespace korvalt::ui
