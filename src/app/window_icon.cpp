// ICO directory reading (6-byte header, 16-byte entries) and stb_image for the payload.
#include "app/window_icon.hpp"

#include <stb_image.h>

#include <cstring>

namespace korvalt::app {

namespace {

// Little-endian: bytes 01 02 give 0x0201. Neither reader checks bounds, so the caller must first
// make sure the bytes are there.
std::uint32_t read_u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8;
}
std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
    return read_u16(b, at) | read_u16(b, at + 2) << 16;
}

}  // namespace

IconImage decode_largest_icon(std::span<const std::uint8_t> ico) {
    constexpr std::size_t HEADER = 6, ENTRY = 16;
    if (ico.size() < HEADER || read_u16(ico, 0) != 0 || read_u16(ico, 2) != 1) return {};
    const std::size_t count = read_u16(ico, 4);
    // Past this check every directory entry can be read. The count is at most 65535, so the sum
    // cannot overflow.
    if (count == 0 || ico.size() < HEADER + count * ENTRY) return {};

    std::size_t best = 0;
    std::uint32_t best_width = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // A width byte of 0 stands for 256, which a byte cannot hold.
        const std::uint32_t width = ico[HEADER + i * ENTRY] == 0 ? 256 : ico[HEADER + i * ENTRY];
        // Strictly greater, so the first of equally wide entries wins.
        if (width > best_width) {
            best_width = width;
            best = i;
        }
    }
    const std::size_t entry = HEADER + best * ENTRY;
    const std::uint64_t size = read_u32(ico, entry + 8);
    const std::uint64_t offset = read_u32(ico, entry + 12);
    // The offset is tested first so that the subtraction cannot wrap: in 100 bytes, offset 90 with
    // size 20 fails, as 20 > 10. The last test keeps the size within int for the decoder.
    if (size == 0 || offset > ico.size() || size > ico.size() - offset || size > 0x7FFFFFFF) return {};

    int width = 0, height = 0, channels = 0;
    stbi_uc* pixels =
        stbi_load_from_memory(ico.data() + offset, static_cast<int>(size), &width, &height, &channels, 4);
    if (pixels == nullptr) return {};
    IconImage image;
    image.width = width;
    image.height = height;
    image.rgba.assign(pixels,
                      pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    stbi_image_free(pixels);
    return image;
}

}  // namespace korvalt::app
