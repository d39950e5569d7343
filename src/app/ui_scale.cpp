#include "app/ui_scale.hpp"

#include <cmath>

namespace korvalt::app {

namespace {
// Below this the toolkit takes a mouse position as unknown.
constexpr float UNKNOWN_POSITION = -256000.0f;
}  // namespace

float screen_units_per_point(float content_scale, int window_width, int framebuffer_width) {
    if (!(content_scale > 0) || !std::isfinite(content_scale)) return 1.0f;
    if (window_width <= 0 || framebuffer_width <= 0) return content_scale;  // minimised: nothing to measure
    return content_scale * static_cast<float>(window_width) / static_cast<float>(framebuffer_width);
}

void measure_frame_in_points(ImGuiIO& io, float units_per_point) {
    if (!(units_per_point > 0) || units_per_point == 1.0f) return;
    io.DisplaySize.x /= units_per_point;
    io.DisplaySize.y /= units_per_point;
    io.DisplayFramebufferScale.x *= units_per_point;
    io.DisplayFramebufferScale.y *= units_per_point;
    // The toolkit's mark for "no pointer" (-FLT_MAX) stays as it is.
    if (io.MousePos.x > UNKNOWN_POSITION && io.MousePos.y > UNKNOWN_POSITION) {
        io.MousePos.x /= units_per_point;
        io.MousePos.y /= units_per_point;
    }
}

int to_screen_units(int points, float units_per_point) {
    return static_cast<int>(std::lround(static_cast<float>(points) * units_per_point));
}

}  // namespace korvalt::app
