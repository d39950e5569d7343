// Every character of every text the program shows has a glyph in the baked atlas: the test
// reads the string literals of the window's and the worker's sources, so a new label with a
// new sign fails here instead of showing a box.
#include "ui/headless.hpp"

#include "ui/theme/fonts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace korvalt::ui {
namespace {

namespace fs = std::filesystem;

// The string literals of a C++ source, comments, character literals and #include lines left out.
std::vector<std::string> string_literals(const std::string& src) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < src.size()) {
        if (src.compare(i, 2, "//") == 0) {
            i = src.find('\n', i);
            if (i == std::string::npos) break;
        } else if (src.compare(i, 2, "/*") == 0) {
            i = src.find("*/", i + 2);
            if (i == std::string::npos) break;
            i += 2;
        } else if (src.compare(i, 8, "#include") == 0) {
            i = src.find('\n', i);
            if (i == std::string::npos) break;
        } else if (src[i] == '\'') {
            ++i;
            while (i < src.size() && src[i] != '\'') i += src[i] == '\\' ? 2 : 1;
            ++i;
        } else if (src[i] == '"') {
            std::string literal;
            ++i;
            while (i < src.size() && src[i] != '"') {
                if (src[i] == '\\') {
                    i += 2;  // escapes are control characters or quotes: nothing to draw
                    continue;
                }
                literal.push_back(src[i++]);
            }
            ++i;
            out.push_back(std::move(literal));
        } else {
            ++i;
        }
    }
    return out;
}

std::vector<unsigned> code_points(const std::string& text) {
    std::vector<unsigned> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
        unsigned cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k < len && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
        out.push_back(cp);
        i += len;
    }
    return out;
}

TEST(FontCoverage, EveryShownCharacterHasAGlyphInEveryTextFont) {
    testing::HeadlessUi ui;
    std::map<unsigned, std::string> first_use;  // code point → a literal that uses it
    for (const char* folder : {"src/app", "src/ui", "src/node_manager"}) {
        const fs::path root = fs::path(KORVALT_SOURCE_DIR) / folder;
        if (!fs::exists(root)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (entry.path().extension() != ".cpp" && entry.path().extension() != ".hpp") continue;
            if (entry.path().filename() == "fonts.cpp") continue;  // the glyph tables themselves
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream buffer;
            buffer << in.rdbuf();
            for (const std::string& literal : string_literals(buffer.str()))
                for (unsigned cp : code_points(literal))
                    if (cp >= 0x20) first_use.emplace(cp, literal);
        }
    }
    ASSERT_GT(first_use.size(), 30u) << "the sources were not found under " << KORVALT_SOURCE_DIR;

    for (const FontSet::Entry& entry : ui.fonts().entries()) {
        if (entry.brand_only) continue;
        for (const auto& [cp, literal] : first_use) {
            const unsigned baked = cp > 0xFFFF ? baked_code_point(cp) : cp;
            const bool found =
                baked != 0 && entry.font->FindGlyphNoFallback(static_cast<ImWchar>(baked)) != nullptr;
            EXPECT_TRUE(found) << "U+" << std::hex << cp << " of \"" << literal << "\" missing at size "
                               << entry.size << " face " << static_cast<int>(entry.face);
        }
    }
}

TEST(FontCoverage, LogoSizesHaveTheSignAndTheProductName) {
    testing::HeadlessUi ui;
    for (const FontSet::Entry& entry : ui.fonts().entries()) {
        if (!entry.brand_only) continue;
        for (unsigned cp : code_points("⚡ Korvalt Wallet"))
            EXPECT_NE(entry.font->FindGlyphNoFallback(static_cast<ImWchar>(cp)), nullptr) << entry.size;
    }
}

// The pictures that lead a label (✨ 🗑 💾 📋 🔍) stand as tall as the text beside them, not at the
// height of a small capital, and sit on the same line as its capitals.
TEST(FontCoverage, LeadingSignsAreAsTallAsTheirText) {
    testing::HeadlessUi ui;
    for (const FontSet::Entry& entry : ui.fonts().entries()) {
        if (entry.brand_only) continue;
        const ImFontGlyph* capital = entry.font->FindGlyphNoFallback(static_cast<ImWchar>('H'));
        ASSERT_NE(capital, nullptr);
        for (unsigned cp : {0x2728u, 0x1F5D1u, 0x1F4BEu, 0x1F4CBu, 0x1F50Du}) {
            const unsigned baked = cp > 0xFFFF ? baked_code_point(cp) : cp;
            const ImFontGlyph* sign = entry.font->FindGlyphNoFallback(static_cast<ImWchar>(baked));
            ASSERT_NE(sign, nullptr) << std::hex << cp;
            const float height = sign->Y1 - sign->Y0;
            EXPECT_GE(height, 0.8f * entry.size) << std::hex << cp << " at " << entry.size;
            const float sign_middle = (sign->Y0 + sign->Y1) / 2, capital_middle = (capital->Y0 + capital->Y1) / 2;
            EXPECT_LE(std::fabs(sign_middle - capital_middle), 1.5f) << std::hex << cp << " at " << entry.size;
        }
    }
}

TEST(FontCoverage, SignsBeyondSixteenBitsAreRemappedAndDrawn) {
    testing::HeadlessUi ui;
    EXPECT_EQ(display_text("🔍 Поиск"), "\xEE\x80\x80 Поиск");
    EXPECT_EQ(display_text("plain ⚡"), "plain ⚡");
    EXPECT_EQ(display_text("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");  // not baked: left for the toolkit
    EXPECT_EQ(display_text("\xF0\x9F"), "\xF0\x9F");                  // cut short: left alone

    // The custom cells hold ink, not an empty box.
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
    const ImFontGlyph* glyph =
        ui.fonts().body()->FindGlyphNoFallback(static_cast<ImWchar>(baked_code_point(0x1F50D)));
    ASSERT_NE(glyph, nullptr);
    EXPECT_GT(glyph->AdvanceX, 5.0f);
    const int x0 = static_cast<int>(glyph->U0 * width), x1 = static_cast<int>(glyph->U1 * width);
    const int y0 = static_cast<int>(glyph->V0 * height), y1 = static_cast<int>(glyph->V1 * height);
    int ink = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) ink += pixels[y * width + x] > 128;
    EXPECT_GT(ink, 10);
    std::printf("font atlas: %d x %d pixels, %zu fonts\n", width, height, ui.fonts().entries().size());
}

}  // namespace
}  // namespace korvalt::ui
