// Fixed, borderless windows that stand in for the toolkit panels of the layouts.
#pragma once

#include "ui/theme/palette.hpp"

#include <imgui.h>

namespace korvalt::app {

//! Begins a window over the rectangle `pos`–`pos + size` filled with `fill`, with the given inner
//! margins (left/right, top/bottom). Always pair with end_panel().
void begin_panel(const char* id, ImVec2 pos, ImVec2 size, ui::Colour fill, ImVec2 margin);
void end_panel();

}  // namespace korvalt::app
