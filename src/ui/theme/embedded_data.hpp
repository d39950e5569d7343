// Files built into the executable (fonts, icon) as read-only byte ranges.
#pragma once

#include <cstdint>
#include <span>

namespace korvalt::ui::embedded {

std::span<const std::uint8_t> font_sans();
std::span<const std::uint8_t> font_sans_bold();
std::span<const std::uint8_t> font_mono();
std::span<const std::uint8_t> font_symbols();
std::span<const std::uint8_t> icon_ico();

}  // namespace korvalt::ui::embedded
