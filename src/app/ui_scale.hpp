// Sizes are in points. On a display scaled above 100 % (Windows' 125-200 %, a high-DPI X
// screen) one point is several pixels: the toolkit lays out and reads the mouse in points,
// and only the renderer works in pixels, so every size of every screen follows the scale.
#pragma once

#include <imgui.h>

namespace korvalt::app {

//! Window-system units (what GLFW sizes windows and reports the mouse in) per point. Windows and
//! X11 count in pixels, so this is the monitor's content scale there; macOS already counts in
//! points (its framebuffer is larger than the window), which leaves 1.
float screen_units_per_point(float content_scale, int window_width, int framebuffer_width);

//! Turns the frame's input from window-system units into points: the display size shrinks and
//! the framebuffer scale grows by `units_per_point`, and the mouse (when known) moves with them.
void measure_frame_in_points(ImGuiIO& io, float units_per_point);

//! A size in points as window-system units, rounded (for window sizes and limits).
int to_screen_units(int points, float units_per_point);

}  // namespace korvalt::app
