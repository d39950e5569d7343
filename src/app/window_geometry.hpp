// The window's position and size, kept between runs in a small file under the application
// name in the user's configuration folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvalt::app {

inline constexpr int WINDOW_WIDTH = 1280;
inline constexpr int WINDOW_HEIGHT = 820;
inline constexpr int WINDOW_MIN_WIDTH = 960;
inline constexpr int WINDOW_MIN_HEIGHT = 640;

struct WindowGeometry {
    std::optional<int> x, y;  // absent: the system places the window
    int width = WINDOW_WIDTH;
    int height = WINDOW_HEIGHT;
    bool maximized = false;

    bool operator==(const WindowGeometry&) const = default;
};

//! "<config folder>/Korvalt Wallet/window.json", or nothing when the system names no folder.
std::optional<std::filesystem::path> geometry_file();

//! The stored geometry; the defaults when the file is missing or unreadable. Sizes below the
//! minimum are raised to it and absurd values are dropped.
WindowGeometry parse_geometry(std::string_view text);
WindowGeometry load_geometry(const std::optional<std::filesystem::path>& file);

std::string geometry_text(const WindowGeometry& geometry);
//! Writes the file (creating its folder); failures are ignored, the window just opens at the
//! default size next time.
void save_geometry(const std::optional<std::filesystem::path>& file, const WindowGeometry& geometry);

}  // namespace korvalt::app
