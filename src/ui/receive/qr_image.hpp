// QR codes for payment data: the text encoded at error-correction level M and drawn black on
// white, 8 × 8 pixels per module with a quiet zone of 4 modules, as opaque RGBA pixels.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace korvalt::ui {

inline constexpr int QR_MODULE_PIXELS = 8;
inline constexpr int QR_QUIET_MODULES = 4;

struct QrPixels {
    int side = 0;                     // width and height in pixels
    std::vector<std::uint8_t> rgba;   // side × side pixels, row by row, 4 bytes each

    //! The grey value of one pixel (0 black, 255 white).
    std::uint8_t grey(int x, int y) const { return rgba[(static_cast<std::size_t>(y) * side + x) * 4]; }
};

//! Encodes `text` (its bytes as they are); the encoder picks the smallest version and the modes.
//! Fails with the encoder's message when the text does not fit any version at level M.
std::expected<QrPixels, std::string> render_qr(std::string_view text);

}  // namespace korvalt::ui
