// Whether dollar values are shown: the saved "Показывать эквивалент в USD" choice, read from the
// settings file each frame (a file that cannot be read keeps the default, shown).
#pragma once

#include <filesystem>
#include <optional>

namespace korvalt::ui {

bool dollars_wanted(const std::filesystem::path& data_dir);

//! The price to show dollar values with: absent when none is known or dollars are turned off.
inline std::optional<double> shown_price(std::optional<double> btc_usd_price, bool dollars) {
    return dollars ? btc_usd_price : std::nullopt;
}

}  // namespace korvalt::ui
