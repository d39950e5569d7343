// Panels as fixed windows: no title, no move, no resize, kept behind the toasts.
#include "app/panels.hpp"

namespace korvalt::app {

void begin_panel(const char* id, ImVec2 pos, ImVec2 size, ui::Colour fill, ImVec2 margin) {
    ImGui::SetNextWindowPos(pos);
    ImGui::SetNextWindowSize(size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, margin);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, fill.to_vec4());
    constexpr ImGuiWindowFlags flags =
        ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
        ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse;
    // Begin's result is ignored because end_panel() must call End whatever it returned.
    ImGui::Begin(id, nullptr, flags);
    // Begin has already read the pushed styles, so popping here keeps them off the widgets and
    // child windows drawn inside the panel. The counts must match the one colour and three
    // variables pushed above.
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
}

void end_panel() { ImGui::End(); }

}  // namespace korvalt::app
