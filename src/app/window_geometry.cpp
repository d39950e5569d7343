// Window geometry as a small JSON object: {"x":…, "y":…, "width":…, "height":…, "maximized":…}.
#include "app/window_geometry.hpp"

#include "platform/files.hpp"
#include "platform/folders.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace korvalt::app {

namespace {

constexpr int MAX_COORDINATE = 100000;

// Gives nothing for a missing key, a value of another type or one out of range; 12.0 parses as a
// float, so it is dropped too.
std::optional<int> read_int(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    const auto value = it->get<std::int64_t>();
    // Checked in 64 bits, before the narrowing to int. Both ends are allowed: 100000 passes,
    // 100001 does not.
    if (value < -MAX_COORDINATE || value > MAX_COORDINATE) return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace

std::optional<std::filesystem::path> geometry_file() {
    auto folder = platform::user_config_folder();
    if (!folder) return std::nullopt;
    return *folder / "Korvalt Wallet" / "window.json";
}

WindowGeometry parse_geometry(std::string_view text) {
    WindowGeometry geometry;
    // With exceptions off, broken text gives a discarded value, and the defaults are returned.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return geometry;
    geometry.x = read_int(json, "x");
    geometry.y = read_int(json, "y");
    // A position counts only as a pair: {"x": 10} alone loses its x, and the system places the
    // window.
    if (!geometry.x || !geometry.y) geometry.x = geometry.y = std::nullopt;
    // A stored 500 becomes 960, while 200000 is refused by read_int and the default 1280 stays.
    if (auto width = read_int(json, "width")) geometry.width = std::max(*width, WINDOW_MIN_WIDTH);
    if (auto height = read_int(json, "height")) geometry.height = std::max(*height, WINDOW_MIN_HEIGHT);
    if (const auto it = json.find("maximized"); it != json.end() && it->is_boolean())
        geometry.maximized = it->get<bool>();
    return geometry;
}

WindowGeometry load_geometry(const std::optional<std::filesystem::path>& file) {
    if (!file) return {};
    auto text = platform::read_file(*file);
    if (!text) return {};
    return parse_geometry(*text);
}

std::string geometry_text(const WindowGeometry& geometry) {
    nlohmann::json json = {
        {"width", geometry.width}, {"height", geometry.height}, {"maximized", geometry.maximized}};
    // Without a full position both keys are left out, so parse_geometry reads it back as absent.
    if (geometry.x && geometry.y) {
        json["x"] = *geometry.x;
        json["y"] = *geometry.y;
    }
    return json.dump(2);
}

void save_geometry(const std::optional<std::filesystem::path>& file, const WindowGeometry& geometry) {
    if (!file) return;
    std::error_code ec;
    // This overload reports a filesystem error through ec instead of throwing, so the write below
    // is tried either way.
    std::filesystem::create_directories(file->parent_path(), ec);
    (void)platform::write_file_atomically(*file, geometry_text(geometry), platform::FileAccess::Shared);
}

}  // namespace korvalt::app
