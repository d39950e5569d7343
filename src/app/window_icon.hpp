// The window icon: the largest image of the embedded ICO file, decoded to 8-bit RGBA.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvalt::app {

struct IconImage {
    std::vector<std::uint8_t> rgba;  // width × height × 4 bytes, rows top to bottom
    int width = 0;
    int height = 0;

    bool empty() const { return rgba.empty(); }
};

//! Decodes the largest entry of an ICO container (PNG or BMP payloads the image decoder reads).
//! Anything malformed gives an empty image: the window then simply has no icon.
IconImage decode_largest_icon(std::span<const std::uint8_t> ico);

}  // namespace korvalt::app
