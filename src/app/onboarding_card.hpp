// The first-run card: create a phrase (shown, then three words asked back) or import one, then
// seal it under a password, save the default settings and start the node.
#pragma once

namespace korvalt::app {

class App;

void draw_onboarding_card(App& app);

}  // namespace korvalt::app
