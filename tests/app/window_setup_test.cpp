// The window's stored geometry and the icon decoded from the embedded ICO file.
#include "app/window_geometry.hpp"
#include "app/window_icon.hpp"
#include "temp_dir.hpp"
#include "ui/theme/embedded_data.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvalt::app {
namespace {

TEST(WindowIcon, TheLargestEntryOfTheEmbeddedIconIsDecoded) {
    const IconImage icon = decode_largest_icon(ui::embedded::icon_ico());
    ASSERT_EQ(icon.width, 256);
    ASSERT_EQ(icon.height, 256);
    ASSERT_EQ(icon.rgba.size(), 256u * 256u * 4u);
    // The middle of the sign is the accent orange; the corner is transparent.
    const std::size_t centre = (128 * 256 + 128) * 4;
    EXPECT_EQ(icon.rgba[centre + 0], 247);
    EXPECT_EQ(icon.rgba[centre + 1], 147);
    EXPECT_EQ(icon.rgba[centre + 2], 26);
    EXPECT_EQ(icon.rgba[3], 0);
}

TEST(WindowIcon, MalformedContainersGiveNoIcon) {
    const auto ico = ui::embedded::icon_ico();
    std::vector<std::uint8_t> bytes(ico.begin(), ico.end());
    EXPECT_TRUE(decode_largest_icon({}).empty());
    EXPECT_TRUE(decode_largest_icon(std::span(bytes).first(20)).empty());  // directory cut short
    auto wrong_offset = bytes;
    wrong_offset[6 + 5 * 16 + 12] = 0xFF;  // the 256-pixel entry points past the end
    wrong_offset[6 + 5 * 16 + 15] = 0x7F;
    EXPECT_TRUE(decode_largest_icon(wrong_offset).empty());
    auto garbage_payload = bytes;
    const std::size_t payload = garbage_payload[6 + 5 * 16 + 12] | garbage_payload[6 + 5 * 16 + 13] << 8 |
                                garbage_payload[6 + 5 * 16 + 14] << 16;
    for (std::size_t i = payload; i < payload + 64; ++i) garbage_payload[i] = 0xAB;
    EXPECT_TRUE(decode_largest_icon(garbage_payload).empty());
}

TEST(WindowGeometry, ParsesWhatItWritesAndSurvivesGarbage) {
    WindowGeometry stored;
    stored.x = 40;
    stored.y = -20;  // on a monitor left of or above the primary one
    stored.width = 1500;
    stored.height = 900;
    stored.maximized = true;
    EXPECT_EQ(parse_geometry(geometry_text(stored)), stored);

    const WindowGeometry defaults;
    EXPECT_EQ(parse_geometry(""), defaults);
    EXPECT_EQ(parse_geometry("[1,2]"), defaults);
    EXPECT_EQ(parse_geometry("{\"width\": \"wide\"}"), defaults);
    EXPECT_EQ(parse_geometry("{\"width\": 1e300}"), defaults);

    const WindowGeometry small = parse_geometry("{\"width\": 100, \"height\": 50, \"x\": 3}");
    EXPECT_EQ(small.width, WINDOW_MIN_WIDTH);
    EXPECT_EQ(small.height, WINDOW_MIN_HEIGHT);
    EXPECT_FALSE(small.x);  // a position needs both coordinates
}

TEST(WindowGeometry, SavedUnderTheApplicationNameAndLoadedBack) {
    testing::TempDir dir;
    const auto file = std::optional(dir.path() / "Korvalt Wallet" / "window.json");
    EXPECT_EQ(load_geometry(file), WindowGeometry{});
    WindowGeometry geometry;
    geometry.width = 1100;
    save_geometry(file, geometry);
    EXPECT_EQ(load_geometry(file), geometry);
    EXPECT_EQ(load_geometry(std::nullopt), WindowGeometry{});
}

}  // namespace
}  // namespace korvalt::app
