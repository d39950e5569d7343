// The assembler copies each file into the read-only data section at build time (.incbin), so
// the program needs no font or icon file at run time. Paths come from the build (CMake).
#include "ui/theme/embedded_data.hpp"

// PE's assembler has no .previous: back to .text there, the only other section of this file.
#if defined(_WIN32)
#define KORVALT_RODATA ".section .rdata,\"dr\"\n"
#define KORVALT_BACK ".text\n"
#else
#define KORVALT_RODATA ".section .rodata\n"
#define KORVALT_BACK ".previous\n"
#endif
// C names carry the target's label prefix in assembly: none on x86-64 (Linux and Windows alike),
// "_" on 32-bit Windows.
#define KORVALT_STRINGIFY(x) #x
#define KORVALT_LABEL_PREFIX(x) KORVALT_STRINGIFY(x)
#define KORVALT_SYMBOL(name) KORVALT_LABEL_PREFIX(__USER_LABEL_PREFIX__) #name

// Defines name_begin/name_end around the bytes of `path`. The trailing zero byte keeps the
// end label inside the section even for an empty file.
#define KORVALT_EMBED(name, path)                                                         \
    __asm__(KORVALT_RODATA ".global " KORVALT_SYMBOL(name##_begin) "\n.balign 16\n"     \
            KORVALT_SYMBOL(name##_begin) ":\n.incbin \"" path "\"\n"                    \
            ".global " KORVALT_SYMBOL(name##_end) "\n" KORVALT_SYMBOL(name##_end) ":\n" \
            ".byte 0\n" KORVALT_BACK); \
    extern "C" const std::uint8_t name##_begin[];                                         \
    extern "C" const std::uint8_t name##_end[];

KORVALT_EMBED(korvalt_font_sans, KORVALT_FONT_SANS)
KORVALT_EMBED(korvalt_font_sans_bold, KORVALT_FONT_SANS_BOLD)
KORVALT_EMBED(korvalt_font_mono, KORVALT_FONT_MONO)
KORVALT_EMBED(korvalt_font_symbols, KORVALT_FONT_SYMBOLS)
KORVALT_EMBED(korvalt_icon_ico, KORVALT_ICON_ICO)

namespace korvalt::ui::embedded {

namespace {
std::span<const std::uint8_t> range(const std::uint8_t* begin, const std::uint8_t* end) {
    return {begin, static_cast<std::size_t>(end - begin)};
}
}  // namespace

std::span<const std::uint8_t> font_sans() { return range(korvalt_font_sans_begin, korvalt_font_sans_end); }
std::span<const std::uint8_t> font_sans_bold() {
    return range(korvalt_font_sans_bold_begin, korvalt_font_sans_bold_end);
}
std::span<const std::uint8_t> font_mono() { return range(korvalt_font_mono_begin, korvalt_font_mono_end); }
std::span<const std::uint8_t> font_symbols() {
    return range(korvalt_font_symbols_begin, korvalt_font_symbols_end);
}
std::span<const std::uint8_t> icon_ico() { return range(korvalt_icon_ico_begin, korvalt_icon_ico_end); }

}  // namespace korvalt::ui::embedded
