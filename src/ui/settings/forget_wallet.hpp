// After the wallet's data is removed: the window returns to the onboarding welcome card with
// every form, the password and the node data it showed emptied.
#pragma once

namespace korvalt::app {
class App;
}

namespace korvalt::ui {

void forget_wallet(app::App& app);

}  // namespace korvalt::ui
