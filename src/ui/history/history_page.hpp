// The payment history page: every payment, the last stored first, with search and a failed-only switch.
#pragma once

namespace korvalt::app {
class App;
}

namespace korvalt::ui {

//! Draws the page inside the central panel; it produces no command.
void history_page(app::App& app);

}  // namespace korvalt::ui
