// The dashboard page: balances, counters, the node's identity, recent payments and liquidity.
#pragma once

namespace korvalt::app {
class App;
}

namespace korvalt::ui {

//! Draws the page inside the central panel.
void dashboard_page(const app::App& app);

}  // namespace korvalt::ui
