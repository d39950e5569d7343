// The main window: the sidebar with the pages, node controls and balances, and the central
// panel with the current page.
#pragma once

namespace korvalt::app {

class App;

void draw_main_window(App& app);

}  // namespace korvalt::app
