// The wallet's colours by name, and their conversion to the toolkit's colour types.
#pragma once

#include <imgui.h>

#include <cstdint>

namespace korvalt::ui {

//! An sRGB colour with unmultiplied alpha (0–255).
struct Colour {
    // Alpha defaults to 255, so a colour written with three values is opaque.
    std::uint8_t r = 0, g = 0, b = 0, a = 255;

    // Returns a changed copy, so a shared constant can be tinted in place, as install_style does
    // with ACCENT at alpha 80 for selected text.
    constexpr Colour with_alpha(std::uint8_t alpha) const { return Colour{r, g, b, alpha}; }
    constexpr bool operator==(const Colour&) const = default;

    ImU32 to_u32() const { return IM_COL32(r, g, b, a); }
    // The float divisor maps 0–255 onto 0–1; an integer 255 would turn every channel below 255
    // into 0.
    ImVec4 to_vec4() const { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f); }
    // Each shift brings one channel to the low byte and the cast drops the bits above it. The
    // shifts are those IM_COL32 packs with, so this undoes to_u32 exactly.
    static Colour from_u32(ImU32 c) {
        return Colour{static_cast<std::uint8_t>(c >> IM_COL32_R_SHIFT),
                      static_cast<std::uint8_t>(c >> IM_COL32_G_SHIFT),
                      static_cast<std::uint8_t>(c >> IM_COL32_B_SHIFT),
                      static_cast<std::uint8_t>(c >> IM_COL32_A_SHIFT)};
    }
};

inline constexpr Colour ACCENT{247, 147, 26};
inline constexpr Colour TEXT_PRIMARY{228, 232, 244};
inline constexpr Colour TEXT_SECONDARY{140, 150, 178};
inline constexpr Colour TEXT_MUTED{80, 92, 120};
inline constexpr Colour SURFACE{28, 34, 54};
inline constexpr Colour BORDER{40, 48, 76};
// Also serves as a fill, for the ACTIVE and OPEN widget states.
inline constexpr Colour BORDER_STRONG{50, 60, 92};
inline constexpr Colour HOVER_FILL{38, 46, 72};
inline constexpr Colour DIVIDER_LINE{30, 38, 60};
inline constexpr Colour GOLD{253, 200, 35};
inline constexpr Colour BLUE{56, 161, 255};
inline constexpr Colour GREEN{52, 199, 123};
inline constexpr Colour RED{235, 87, 87};
inline constexpr Colour BACKDROP{10, 12, 18};
inline constexpr Colour SIDEBAR_FILL{16, 20, 30};
inline constexpr Colour CONTENT_FILL{22, 27, 42};
inline constexpr Colour WHITE{255, 255, 255};
// The fourth value is needed here: without it the default alpha would make this opaque black.
inline constexpr Colour TRANSPARENT{0, 0, 0, 0};

// Strokes of a hovered standard widget (an orange outline and mark).
inline constexpr Colour HOVER_STROKE{160, 96, 18};
inline constexpr Colour HOVER_MARK{255, 170, 50};

}  // namespace korvalt::ui
