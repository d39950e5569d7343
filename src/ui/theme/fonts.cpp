// Bakes the font atlas. Every text face gets Latin, Latin-1, Cyrillic, the punctuation and the
// signs the labels use; the large logo sizes get only what the logo and the empty states need.
// Signs missing from DejaVu come from Symbola, merged into each font; the pictures that lead a
// label are drawn by us into custom atlas cells (under private-use code points when they lie
// beyond U+FFFF).
#include "ui/theme/fonts.hpp"

#include "ui/theme/embedded_data.hpp"

#include <imgui_freetype.h>
#include <imgui_internal.h>
#include <stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string>

namespace korvalt::ui {

namespace {

// Pictures that stand before a label as a word of their own. Symbola draws them thin and at
// about the height of a capital, which reads as small and faint beside the text, so we draw them
// ourselves into custom atlas cells, as tall as the text's size and centred on its capitals.
// Those beyond U+FFFF live under private-use code points, because the toolkit stores characters
// in 16 bits.
struct DrawnSign {
    unsigned int code_point;
    ImWchar baked;
};

constexpr DrawnSign DRAWN_SIGNS[] = {
    {0x1F50D, 0xE000},  // 🔍
    {0x1F4CB, 0xE001},  // 📋
    {0x1F4BE, 0xE002},  // 💾
    {0x1F5D1, 0xE003},  // 🗑
    {0x2728, 0x2728},   // ✨
};

// The height of a drawn sign's ink as a share of the text size.
constexpr float DRAWN_SIGN_HEIGHT = 0.85f;

// Signs and punctuation of the labels that lie inside the 16-bit range (the drawn ones apart).
constexpr const char* BMP_SIGNS =
    "·—–‘’“”«»•…‰№₿←↑→↓↗↘↩↻⇄⊞■□▲▶▼◀○◎●☰☑⚙⚠⚡⛓✓✔✕✖✗❌⧉⬆⬇";

constexpr ImWchar TEXT_RANGES[] = {
    0x0020, 0x007E,  // ASCII
    0x00A0, 0x00FF,  // Latin-1
    0x0400, 0x045F,  // Cyrillic
    0x2010, 0x2027,  // dashes, quotes, bullet, ellipsis
    0xFFFD, 0xFFFD,  // the toolkit's replacement character
    0,
};
constexpr ImWchar BRAND_RANGES[] = {0x0020, 0x007E, 0};
// The logo sign, and the signs the empty states draw large.
constexpr const char* BRAND_SIGNS = "⚡☰";

struct FontPlan {
    float size;
    Face face;
    bool brand_only;
};

constexpr FontPlan PLAN[] = {
    {9.5f, Face::Regular, false},  {10.5f, Face::Regular, false}, {11.5f, Face::Bold, false},
    {10.5f, Face::Mono, false},    // the pages' small print, amounts and ids
    {10.0f, Face::Regular, false}, {11.0f, Face::Regular, false}, {11.5f, Face::Regular, false},
    {12.0f, Face::Regular, false}, {12.5f, Face::Regular, false}, {13.0f, Face::Regular, false},
    {13.5f, Face::Regular, false}, {14.0f, Face::Regular, false}, {15.0f, Face::Regular, false},
    {16.0f, Face::Regular, false}, {18.0f, Face::Regular, false}, {20.0f, Face::Regular, false},
    {22.0f, Face::Regular, false}, {24.0f, Face::Regular, false}, {28.0f, Face::Regular, true},
    {48.0f, Face::Regular, true},  {52.0f, Face::Regular, true},  {11.0f, Face::Bold, false},
    {12.0f, Face::Bold, false},    {13.0f, Face::Bold, false},    {13.5f, Face::Bold, false},
    {14.0f, Face::Bold, false},    {15.0f, Face::Bold, false},    {16.0f, Face::Bold, false},
    {18.0f, Face::Bold, false},    {20.0f, Face::Bold, false},    {22.0f, Face::Bold, false},
    {24.0f, Face::Bold, false},    {26.0f, Face::Bold, true},     {11.0f, Face::Mono, false},
    {11.5f, Face::Mono, false},    {12.0f, Face::Mono, false},    {12.5f, Face::Mono, false},
    {13.0f, Face::Mono, false},    {13.0f, Face::MonoBold, false},
};

std::span<const std::uint8_t> face_data(Face face) {
    switch (face) {
        case Face::Regular: return embedded::font_sans();
        case Face::Bold: return embedded::font_sans_bold();
        case Face::Mono:
        case Face::MonoBold: return embedded::font_mono();
    }
    return {};
}

ImFont* add_font(ImFontAtlas& atlas, std::span<const std::uint8_t> data, float size, const ImWchar* ranges,
                 bool merge, unsigned builder_flags) {
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;  // the bytes live in the executable
    config.MergeMode = merge;
    config.PixelSnapH = true;
    config.FontBuilderFlags = builder_flags;
    // The toolkit does not write to font data it does not own.
    void* bytes = const_cast<std::uint8_t*>(data.data());
    return atlas.AddFontFromMemoryTTF(bytes, static_cast<int>(data.size()), size, &config, ranges);
}

// A drawn sign waiting for its cell in the atlas.
struct PendingSign {
    int rect_index;
    unsigned int code_point;
    float scale;
};

// Where a text face puts its baseline and how tall its capitals are, as shares of the size
// (the toolkit sizes a font so that its ascent-to-descent spans the size).
struct FaceMetrics {
    float ascent;
    float cap_height;
};

FaceMetrics face_metrics(std::span<const std::uint8_t> data) {
    stbtt_fontinfo info;
    if (stbtt_InitFont(&info, data.data(), stbtt_GetFontOffsetForIndex(data.data(), 0)) == 0) return {0.8f, 0.63f};
    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(&info, &ascent, &descent, &gap);
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    stbtt_GetCodepointBox(&info, 'H', &x0, &y0, &x1, &y1);
    const auto span = static_cast<float>(ascent - descent);
    return {static_cast<float>(ascent) / span, static_cast<float>(y1) / span};
}

// Symbola's pictures are drawn with hairlines; one pixel of horizontal spread gives their strokes
// the weight of the text's.
void embolden(unsigned char* cell, int width, int height, int stride) {
    for (int y = 0; y < height; ++y) {
        unsigned char* row = cell + y * stride;
        for (int x = width - 1; x > 0; --x) row[x] = std::max(row[x], row[x - 1]);
    }
}

bool decode_four_byte(std::string_view text, std::size_t i, unsigned int& cp) {
    if (i + 4 > text.size()) return false;
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    if ((b(0) & 0xF8) != 0xF0 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80 || (b(3) & 0xC0) != 0x80)
        return false;
    cp = ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    return true;
}

// A font baked at a multiple of its size keeps the texture's sharpness but is laid out in points
// again: every measure the toolkit and the screens read (size, ascent, glyph boxes, advances)
// is divided back, while the glyphs' texture coordinates still point at the dense pixels.
void measure_in_points(ImFont& font, float pixels_per_point) {
    const float k = 1.0f / pixels_per_point;
    font.FontSize *= k;
    font.Ascent *= k;
    font.Descent *= k;
    for (ImFontGlyph& glyph : font.Glyphs) {
        glyph.X0 *= k;
        glyph.Y0 *= k;
        glyph.X1 *= k;
        glyph.Y1 *= k;
        glyph.AdvanceX *= k;
    }
    font.BuildLookupTable();
}

}  // namespace

Result<FontSet> FontSet::build(ImFontAtlas& atlas, float pixels_per_point) {
    if (!(pixels_per_point >= MIN_PIXELS_PER_POINT && pixels_per_point <= MAX_PIXELS_PER_POINT))
        return failure("Не удалось загрузить шрифты", "unusable display scale " + std::to_string(pixels_per_point));
    atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    atlas.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;

    const auto symbols = embedded::font_symbols();
    stbtt_fontinfo symbol_info;
    if (stbtt_InitFont(&symbol_info, symbols.data(), stbtt_GetFontOffsetForIndex(symbols.data(), 0)) == 0)
        return failure("Не удалось загрузить шрифты", "the symbol font is not a TrueType font");

    ImFontGlyphRangesBuilder text_builder;
    text_builder.AddRanges(TEXT_RANGES);
    text_builder.AddText(BMP_SIGNS);
    ImVector<ImWchar> text_ranges;
    text_builder.BuildRanges(&text_ranges);

    ImFontGlyphRangesBuilder brand_builder;
    brand_builder.AddRanges(BRAND_RANGES);
    brand_builder.AddText(BRAND_SIGNS);
    ImVector<ImWchar> brand_ranges;
    brand_builder.BuildRanges(&brand_ranges);

    FontSet set;
    std::vector<PendingSign> pending;
    for (const FontPlan& plan : PLAN) {
        const ImWchar* ranges = plan.brand_only ? brand_ranges.Data : text_ranges.Data;
        const unsigned flags = plan.face == Face::MonoBold ? unsigned{ImGuiFreeTypeBuilderFlags_Bold} : 0u;
        const float baked_size = plan.size * pixels_per_point;
        ImFont* font = add_font(atlas, face_data(plan.face), baked_size, ranges, false, flags);
        if (font == nullptr || add_font(atlas, symbols, baked_size, ranges, true, flags) == nullptr)
            return failure("Не удалось загрузить шрифты");
        set.entries_.push_back(Entry{plan.size, plan.face, plan.brand_only, font});
        if (plan.brand_only) continue;

        // Each sign scaled so that its taller side spans DRAWN_SIGN_HEIGHT of the size, its ink
        // centred on the middle of the face's capitals, a little space after it.
        const FaceMetrics metrics = face_metrics(face_data(plan.face));
        const float baseline = std::round(metrics.ascent * baked_size);
        const float cap_middle = baseline - metrics.cap_height * baked_size / 2;
        for (const DrawnSign& sign : DRAWN_SIGNS) {
            const int glyph = static_cast<int>(sign.code_point);
            int bx0 = 0, by0 = 0, bx1 = 0, by1 = 0;
            if (stbtt_GetCodepointBox(&symbol_info, glyph, &bx0, &by0, &bx1, &by1) == 0) continue;
            const float ink = static_cast<float>(std::max(bx1 - bx0, by1 - by0));
            const float scale = DRAWN_SIGN_HEIGHT * baked_size / std::max(ink, 1.0f);
            int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
            stbtt_GetCodepointBitmapBox(&symbol_info, glyph, scale, scale, &x0, &y0, &x1, &y1);
            // One column more than the ink, for the emboldening's spread.
            const int width = std::max(x1 - x0, 1) + 1, height = std::max(y1 - y0, 1);
            const float advance = static_cast<float>(width) + std::round(baked_size * 0.15f);
            const ImVec2 offset(0, std::round(cap_middle - static_cast<float>(height) / 2));
            const int index = atlas.AddCustomRectFontGlyph(font, sign.baked, width, height, advance, offset);
            pending.push_back(PendingSign{index, sign.code_point, scale});
        }
    }
    if (!atlas.Build()) return failure("Не удалось загрузить шрифты", "the font atlas could not be built");

    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
    for (const PendingSign& sign : pending) {
        const ImFontAtlasCustomRect* rect = atlas.GetCustomRectByIndex(sign.rect_index);
        if (!rect->IsPacked()) continue;
        stbtt_MakeCodepointBitmap(&symbol_info, pixels + rect->Y * width + rect->X, rect->Width, rect->Height,
                                  width, sign.scale, sign.scale, static_cast<int>(sign.code_point));
        embolden(pixels + rect->Y * width + rect->X, rect->Width, rect->Height, width);
    }
    if (pixels_per_point != 1.0f)
        for (const Entry& entry : set.entries_) measure_in_points(*entry.font, pixels_per_point);
    return set;
}

ImFont* FontSet::get(float size, Face face, std::string_view shown) const {
    const Entry* best = nullptr;
    for (const Entry& entry : entries_) {
        if (entry.face != face) continue;
        if (best != nullptr && std::fabs(entry.size - size) >= std::fabs(best->size - size)) continue;
        // Text fonts carry every character the screens use; the logo sizes only a few. The text
        // is only read for a logo size that would be chosen: every label asks for a font each frame.
        if (entry.brand_only && !font_draws(*entry.font, shown)) continue;
        best = &entry;
    }
    if (best == nullptr && face != Face::Regular) return get(size, Face::Regular, shown);
    return best != nullptr ? best->font : nullptr;
}

std::string display_text(std::string_view utf8) {
    if (utf8.find('\xF0') == std::string_view::npos) return std::string(utf8);
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        unsigned int cp = 0;
        if (decode_four_byte(utf8, i, cp)) {
            if (const unsigned int baked = baked_code_point(cp); baked != 0) {
                out.push_back(static_cast<char>(0xE0 | (baked >> 12)));
                out.push_back(static_cast<char>(0x80 | ((baked >> 6) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (baked & 0x3F)));
                i += 4;
                continue;
            }
        }
        out.push_back(utf8[i]);
        ++i;
    }
    return out;
}

bool font_draws(const ImFont& font, std::string_view shown) {
    const char* at = shown.data();
    const char* end = shown.data() + shown.size();
    while (at < end) {
        unsigned int code_point = 0;
        at += ImTextCharFromUtf8(&code_point, at, end);
        if (code_point == '\n' || code_point == '\r' || code_point == '\t') continue;
        if (code_point > 0xFFFF || font.FindGlyphNoFallback(static_cast<ImWchar>(code_point)) == nullptr) return false;
    }
    return true;
}

unsigned int baked_code_point(unsigned int code_point) {
    for (const DrawnSign& sign : DRAWN_SIGNS)
        if (sign.code_point == code_point && sign.code_point > 0xFFFF) return sign.baked;
    return 0;
}

}  // namespace korvalt::ui
