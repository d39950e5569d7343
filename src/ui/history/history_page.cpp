// The payment history page: every payment, searchable and filtered by kind.
#include "ui/history/history_page.hpp"

#include "app/app.hpp"
#include "ui/theme/widgets.hpp"

namespace korvalt::ui {

void history_page(app::App& app) {
    (void)app;
    page_header("История платежей", "Все Lightning и on-chain транзакции");
}

}  // namespace korvalt::ui
