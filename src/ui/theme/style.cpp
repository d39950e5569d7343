// The toolkit style of the wallet. The toolkit knows a single frame stroke, so the per-state
// strokes and the hover expansion are drawn by the widget helpers; here the standard widgets
// (text fields, radio buttons, check boxes, scroll bars) get the states' fills.
#include "ui/theme/style.hpp"

namespace korvalt::ui {

void install_style(ImGuiStyle& style) {
    ImGui::StyleColorsDark(&style);

    style.ItemSpacing = ITEM_SPACING;
    style.WindowPadding = ImVec2(WINDOW_MARGIN, WINDOW_MARGIN);
    style.FramePadding = ImVec2(8, (INTERACT_SIZE.y - 13.5f) / 2);
    style.IndentSpacing = INDENT;
    style.WindowRounding = 10;
    style.WindowBorderSize = 1;
    style.ChildRounding = 0;
    style.ChildBorderSize = 0;
    style.FrameRounding = INACTIVE.rounding;
    style.FrameBorderSize = INACTIVE.bg_stroke_width;
    style.GrabRounding = INACTIVE.rounding;
    style.DisabledAlpha = 0.5f;
    style.WindowMinSize = ImVec2(1, 1);

    ImVec4* c = style.Colors;
    c[ImGuiCol_Text] = TEXT_PRIMARY.to_vec4();
    c[ImGuiCol_TextDisabled] = TEXT_MUTED.to_vec4();
    c[ImGuiCol_WindowBg] = SIDEBAR_FILL.to_vec4();
    c[ImGuiCol_ChildBg] = TRANSPARENT.to_vec4();
    c[ImGuiCol_PopupBg] = SIDEBAR_FILL.to_vec4();
    c[ImGuiCol_Border] = BORDER.to_vec4();
    c[ImGuiCol_BorderShadow] = TRANSPARENT.to_vec4();
    c[ImGuiCol_FrameBg] = BACKDROP.to_vec4();  // text fields sit on the extreme background
    c[ImGuiCol_FrameBgHovered] = BACKDROP.to_vec4();
    c[ImGuiCol_FrameBgActive] = BACKDROP.to_vec4();
    c[ImGuiCol_ScrollbarBg] = BACKDROP.to_vec4();
    c[ImGuiCol_CheckMark] = INACTIVE.fg_stroke.to_vec4();
    c[ImGuiCol_Button] = INACTIVE.fill.to_vec4();
    c[ImGuiCol_ButtonHovered] = HOVERED.fill.to_vec4();
    c[ImGuiCol_ButtonActive] = ACTIVE.fill.to_vec4();
    c[ImGuiCol_Header] = OPEN.fill.to_vec4();
    c[ImGuiCol_HeaderHovered] = HOVERED.fill.to_vec4();
    c[ImGuiCol_HeaderActive] = ACTIVE.fill.to_vec4();
    c[ImGuiCol_Separator] = DIVIDER_LINE.to_vec4();
    c[ImGuiCol_TextSelectedBg] = ACCENT.with_alpha(80).to_vec4();
    c[ImGuiCol_NavHighlight] = ACCENT.to_vec4();
    c[ImGuiCol_ResizeGrip] = TRANSPARENT.to_vec4();
    c[ImGuiCol_ResizeGripHovered] = TRANSPARENT.to_vec4();
    c[ImGuiCol_ResizeGripActive] = TRANSPARENT.to_vec4();
}

}  // namespace korvalt::ui
