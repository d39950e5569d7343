// The unlock card of a returning user: the password field, or the wait while the node starts.
#pragma once

namespace korvalt::app {

class App;

void draw_start_card(App& app);

}  // namespace korvalt::app
