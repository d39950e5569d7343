// The windowless toolkit context of the UI tests.
#include "ui/headless.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <string>

namespace korvalt::testing {

namespace {
constexpr int ENTER_KEY = 13;  // our own key index for Enter in io.KeysDown
// Our own key indices of the editing keys, past the ones a backend would use for characters.
constexpr ImGuiKey EDITING_KEYS[] = {ImGuiKey_Backspace,  ImGuiKey_Delete,  ImGuiKey_LeftArrow,
                                     ImGuiKey_RightArrow, ImGuiKey_UpArrow, ImGuiKey_DownArrow,
                                     ImGuiKey_Home,       ImGuiKey_End,     ImGuiKey_A,
                                     ImGuiKey_C,          ImGuiKey_V,       ImGuiKey_X};
constexpr int FIRST_EDITING_KEY = 300;
}  // namespace

HeadlessUi::HeadlessUi(ImVec2 display) : context_(ImGui::CreateContext()) {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = display;
    io.KeyMap[ImGuiKey_Enter] = ENTER_KEY;
    io.KeyMap[ImGuiKey_KeyPadEnter] = ENTER_KEY;
    for (int i = 0; i < static_cast<int>(std::size(EDITING_KEYS)); ++i)
        io.KeyMap[EDITING_KEYS[i]] = FIRST_EDITING_KEY + i;
    auto theme = ui::install_theme();
    if (!theme) {
        ADD_FAILURE() << theme.error().describe();
        std::abort();
    }
    theme_ = std::move(*theme);
    theme_->context.probe = &probe_;
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);  // a renderer would upload this
}

HeadlessUi::~HeadlessUi() { ImGui::DestroyContext(context_); }

void HeadlessUi::frame(const std::function<void()>& draw, float delta_time) {
    ImGui::SetCurrentContext(context_);
    ImGui::GetIO().DeltaTime = delta_time;
    probe_.clear();
    ImGui::NewFrame();
    draw();
    ImGui::Render();
}

bool HeadlessUi::click(std::string_view label, const std::function<void()>& draw) {
    const ui::ProbeItem* item = probe_.find(label);
    if (item == nullptr || !item->enabled) return false;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = item->centre();
    frame(draw);  // hover first, as a real pointer would
    io.MouseDown[0] = true;
    frame(draw);
    io.MouseDown[0] = false;
    frame(draw);  // the click lands on release
    frame(draw);  // and the next frame shows its effect
    return true;
}

bool HeadlessUi::type_into(std::string_view label, std::string_view text, const std::function<void()>& draw) {
    if (!click(label, draw)) return false;
    ImGui::GetIO().AddInputCharactersUTF8(std::string(text).c_str());
    frame(draw);
    return true;
}

void HeadlessUi::press_enter(const std::function<void()>& draw) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[ENTER_KEY] = true;
    frame(draw);
    io.KeysDown[ENTER_KEY] = false;
    frame(draw);
}

void HeadlessUi::press_key(ImGuiKey key, const std::function<void()>& draw, bool ctrl) {
    ImGuiIO& io = ImGui::GetIO();
    const int index = io.KeyMap[key];
    if (index < 0) {
        ADD_FAILURE() << "key " << key << " is not mapped in the headless context";
        return;
    }
    io.KeyCtrl = ctrl;
    io.KeysDown[index] = true;
    frame(draw);
    io.KeysDown[index] = false;
    io.KeyCtrl = false;
    frame(draw);
}

}  // namespace korvalt::testing
