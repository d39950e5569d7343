// The baked font set: DejaVu Sans (regular, bold), DejaVu Sans Mono and Symbola for the signs,
// one toolkit font per text size the screens use, and the lookup of a font by size and face.
#pragma once

#include "common/error.hpp"

#include <imgui.h>

#include <string>
#include <string_view>
#include <vector>

namespace korvalt::ui {

enum class Face { Regular, Bold, Mono, MonoBold };

// The toolkit's five text styles.
inline constexpr float SMALL_SIZE = 11.0f;
inline constexpr float BODY_SIZE = 13.5f;
inline constexpr float MONOSPACE_SIZE = 12.5f;
inline constexpr float BUTTON_SIZE = 13.5f;
inline constexpr float HEADING_SIZE = 20.0f;

// Display scales the fonts are baked for (Windows offers 100 % to 500 %).
inline constexpr float MIN_PIXELS_PER_POINT = 0.5f;
inline constexpr float MAX_PIXELS_PER_POINT = 5.0f;

class FontSet {
public:
    struct Entry {
        float size;
        Face face;
        bool brand_only;  // baked with ASCII and a few signs alone (the logo and the empty states)
        ImFont* font;
    };

    //! Adds every font to `atlas` (which must be empty) and builds it on the CPU. The glyphs are
    //! rendered with `pixels_per_point` pixels per point (the display's scale, so text stays
    //! sharp above 100 %), while every font is measured in points like the rest of the layout.
    static Result<FontSet> build(ImFontAtlas& atlas, float pixels_per_point = 1.0f);

    //! The font baked for exactly this size and face; else the nearest size of that face. Only
    //! fonts that have a glyph for every character of `shown` (a display_text) qualify, so a
    //! sign is never drawn from a logo size that lacks it.
    ImFont* get(float size, Face face, std::string_view shown = {}) const;
    ImFont* body() const { return get(BODY_SIZE, Face::Regular); }
    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};

//! The text as the toolkit can draw it: the signs beyond U+FFFF that the labels use (🔍 📋 💾 🗑)
//! are replaced by the private-use code points their glyphs are baked under, because the
//! toolkit stores characters in 16 bits. Other text is returned unchanged.
std::string display_text(std::string_view utf8);

//! True when `font` has a glyph of its own (not the fallback) for every character of `shown`, a
//! text as display_text gives it. Line breaks and tabs need none.
bool font_draws(const ImFont& font, std::string_view shown);

//! The private-use code point baked for a sign beyond U+FFFF, or 0 when there is none.
unsigned int baked_code_point(unsigned int code_point);

}  // namespace korvalt::ui
