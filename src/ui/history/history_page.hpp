// The payment history page: every payment, searchable and filtered by kind.
#pragma once



namespace korvalt::app {
class App;
}

namespace korvalt::ui {

//! Draws the page inside the central panel.
void history_page(app::App& app);

}  // namespace korvalt::ui
