// The dark blue-grey look installed into the toolkit once at start: spacing, corner radii,
// strokes and the colours of the widget states.
#pragma once

#include "ui/theme/palette.hpp"

#include <imgui.h>

namespace korvalt::ui {

// Spacing changed from the toolkit's defaults.
inline const ImVec2 ITEM_SPACING{8, 6};
inline constexpr float WINDOW_MARGIN = 14;
inline const ImVec2 BUTTON_PADDING{14, 7};
inline const ImVec2 INTERACT_SIZE{40, 28};
inline constexpr float INDENT = 20;

// One state of an interactive widget: how it is filled and outlined.
struct WidgetState {
    Colour fill;
    float bg_stroke_width;
    Colour bg_stroke;
    float fg_stroke_width;
    Colour fg_stroke;
    float expansion;
    float rounding = 6;
};

inline constexpr WidgetState NON_INTERACTIVE{CONTENT_FILL, 1, BORDER, 1, TEXT_SECONDARY, 0};
inline constexpr WidgetState INACTIVE{SURFACE, 1, BORDER, 1, TEXT_PRIMARY, 0};
inline constexpr WidgetState HOVERED{HOVER_FILL, 1, HOVER_STROKE, 1, HOVER_MARK, 1};
inline constexpr WidgetState ACTIVE{BORDER_STRONG, 2, ACCENT, 2, ACCENT, 1};
inline constexpr WidgetState OPEN{BORDER_STRONG, 1, ACCENT, 1, ACCENT, 0};

//! Spacing, radii and colours of the wallet's look, on top of the toolkit's dark style.
void install_style(ImGuiStyle& style);

}  // namespace korvalt::ui
