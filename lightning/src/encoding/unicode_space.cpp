/*
 * Recognises white space directly in UTF-8 bytes, without decoding code points, and trims it from
 * both ends of a text. The trimming asks unicode_space_length at each position and returns a view
 * into the caller's text, which must outlive it.
 */
#include "encoding/unicode_space.hpp"

namespace ln {

std::size_t unicode_space_length(std::string_view text, std::size_t i) {
    if (i >= text.size()) return 0;
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0d)) return 1;
    // Past the end this yields 0, which matches none of the bytes compared below, so a cut-off
    // sequence is not a space.
    auto byte = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    if (b0 == 0xc2 && (byte(1) == 0x85 || byte(1) == 0xa0)) return 2;  // U+0085, U+00A0
    if (b0 == 0xe1 && byte(1) == 0x9a && byte(2) == 0x80) return 3;    // U+1680
    if (b0 == 0xe2 && byte(1) == 0x80) {
        const auto b2 = byte(2);
        if ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf) return 3;  // U+2000..200A, 2028, 2029, 202F
    }
    if (b0 == 0xe2 && byte(1) == 0x81 && byte(2) == 0x9f) return 3;  // U+205F
    if (b0 == 0xe3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
    return 0;
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t space = unicode_space_length(text, begin);
        if (space == 0) break;
        begin += space;
    }
    // Scan forward to find where the last character that is not a space ends.
    std::size_t end = begin;
    std::size_t i = begin;
    while (i < text.size()) {
        if (const std::size_t space = unicode_space_length(text, i); space > 0) {
            i += space;
        } else {
            // One byte at a time is enough: no space sequence starts with a UTF-8 continuation
            // byte. For " a b " begin is 1 and end stops at 4, leaving "a b".
            ++i;
            end = i;
        }
    }
    return text.substr(begin, end - begin);
}

}  // namespace ln
