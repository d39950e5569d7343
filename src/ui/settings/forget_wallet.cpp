/*
 * Assigns fresh default values over the app's state in one pass; `wipe_confirmation` calls it once
 * the files are gone.
 */
#include "ui/settings/forget_wallet.hpp"

#include "app/app.hpp"
#include "ui/theme/widgets.hpp"

namespace korvalt::ui {

void forget_wallet(app::App& app) {
    wipe_edit_buffers();  // the toolkit's own copy of whatever field was being edited
    app.phase = app::OnboardingStep::Welcome;
    app.starting = false;
    app.wallet_password = ln::SecureString();
    app.start_error.reset();
    app.onboarding = app::OnboardingState();
    app.node_view = NodeSnapshot();
    app.screen = app::Screen::Dashboard;
    app.send = SendForm();
    app.receive = ReceiveForm();
    app.history = HistoryFilter();
    app.channels = ChannelsForm();
    // `loaded` is false again, so the settings page will next read the settings file anew.
    app.settings = SettingsForm();
}

}  // namespace korvalt::ui
