// The start card: the unlock password goes to the worker inside `Start`; the worker's node
// start opens the vault with it, and a wrong password comes back as an error event.
#include "app/start_card.hpp"

#include "app/app.hpp"
#include "app/panels.hpp"
#include "ui/theme/widgets.hpp"

namespace korvalt::app {

using namespace korvalt::ui;

namespace {

bool enter_pressed() {
    const ImGuiIO& io = ImGui::GetIO();
    return ImGui::IsKeyPressed(io.KeyMap[ImGuiKey_Enter], false) ||
           ImGui::IsKeyPressed(io.KeyMap[ImGuiKey_KeyPadEnter], false);
}

void password_prompt(App& app) {
    label("Введите пароль", 16, TEXT_PRIMARY, Face::Bold);
    space(14);
    text_field("unlock_password", app.onboarding.unlock_password, "Пароль кошелька", FieldKind::Password);
    // A single-line field gives up its focus on Enter.
    const bool entered = ImGui::IsItemDeactivated() && enter_pressed();
    space(14);
    const bool clicked = primary_button("▶ Разблокировать").clicked;
    if (entered || clicked) {
        app.wallet_password = app.onboarding.unlock_password;
        app.start_error.reset();
        app.send_start();
    }
    if (app.start_error) {
        space(8);
        wrapped_label(*app.start_error, 11.5f, RED);
    }
}

}  // namespace

void draw_start_card(App& app) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    begin_panel("start", ImVec2(0, 0), display, BACKDROP, ImVec2(0, 0));
    ImGui::BeginChild("start_column", ImVec2(0, 0), false);
    CentredItems centred;
    space(100);
    label("⚡", 48, ACCENT);
    label("Korvalt Wallet", 22, TEXT_PRIMARY, Face::Bold);
    space(36);
    framed(LARGE_CARD_LOOK, 380, [&] {
        if (app.node_view.status.is(NodeStatus::Kind::Starting)) {
            label("◎ Запуск узла…", 15, GOLD);
            space(8);
            label("Пожалуйста, подождите — это может занять несколько секунд.", 12, TEXT_SECONDARY);
        } else {
            password_prompt(app);
        }
    });
    ImGui::EndChild();
    end_panel();
}

}  // namespace korvalt::app
