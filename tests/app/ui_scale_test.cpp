// Sizes in points on a scaled display: what the window system reports becomes points for the
// toolkit, and only the renderer sees pixels.
#include "app/ui_scale.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

namespace korvalt::app {
namespace {

TEST(UiScale, WindowUnitsPerPointFollowTheContentScaleWhereWindowsCountPixels) {
    EXPECT_FLOAT_EQ(screen_units_per_point(1.0f, 1280, 1280), 1.0f);
    EXPECT_FLOAT_EQ(screen_units_per_point(1.5f, 1920, 1920), 1.5f);  // Windows at 150 %
    EXPECT_FLOAT_EQ(screen_units_per_point(2.0f, 1280, 2560), 1.0f);  // macOS: already points
    EXPECT_FLOAT_EQ(screen_units_per_point(1.25f, 0, 0), 1.25f);      // minimised
    EXPECT_FLOAT_EQ(screen_units_per_point(0.0f, 1280, 1280), 1.0f);
    EXPECT_FLOAT_EQ(screen_units_per_point(NAN, 1280, 1280), 1.0f);
}

TEST(UiScale, AFrameAtTwoHundredPercentIsLaidOutInPoints) {
    ImGuiIO io;
    io.DisplaySize = ImVec2(2560, 1640);
    io.DisplayFramebufferScale = ImVec2(1, 1);
    io.MousePos = ImVec2(1000, 300);
    measure_frame_in_points(io, 2.0f);
    EXPECT_FLOAT_EQ(io.DisplaySize.x, 1280);
    EXPECT_FLOAT_EQ(io.DisplaySize.y, 820);
    EXPECT_FLOAT_EQ(io.DisplayFramebufferScale.x, 2);
    EXPECT_FLOAT_EQ(io.MousePos.x, 500);
    EXPECT_FLOAT_EQ(io.MousePos.y, 150);

    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);  // the pointer is outside: stays unknown
    measure_frame_in_points(io, 2.0f);
    EXPECT_EQ(io.MousePos.x, -FLT_MAX);
}

TEST(UiScale, WindowSizesInPointsBecomeWholeUnits) {
    EXPECT_EQ(to_screen_units(1280, 1.0f), 1280);
    EXPECT_EQ(to_screen_units(1280, 1.25f), 1600);
    EXPECT_EQ(to_screen_units(820, 1.75f), 1435);
}

}  // namespace
}  // namespace korvalt::app
