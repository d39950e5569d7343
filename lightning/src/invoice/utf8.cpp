/*
 * Tests text for well-formed UTF-8 in one pass, decoding each longer sequence to its code point so
 * that the value itself can be checked.
 */
#include "invoice/utf8.hpp"

#include <cstdint>

namespace ln::invoice {

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // Sequence length and the smallest code point it may carry (anything less is overlong).
        std::size_t length = 0;
        std::uint32_t point = 0, smallest = 0;
        if ((lead & 0xe0) == 0xc0) {
            length = 2, point = lead & 0x1fu, smallest = 0x80;
        } else if ((lead & 0xf0) == 0xe0) {
            length = 3, point = lead & 0x0fu, smallest = 0x800;
        } else if ((lead & 0xf8) == 0xf0) {
            length = 4, point = lead & 0x07u, smallest = 0x10000;
        } else {
            // A continuation byte (0x80 to 0xbf) cannot begin a sequence, nor can 0xf8 and above.
            return false;
        }
        // Stops a sequence cut off by the end of the text before the loop reads past it.
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<std::uint8_t>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            point = point << 6 | (next & 0x3fu);
        }
        // The bytes c0 80 decode to 0, below 0x80, and fail as overlong.
        if (point < smallest || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return false;
        i += length;
    }
    return true;
}

}  // namespace ln::invoice
