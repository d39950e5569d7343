// Fonts on a scaled display: baked with more pixels per point (sharp), measured in points (the
// layout does not change).
#include "ui/theme/fonts.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string_view>

namespace korvalt::ui {
namespace {

float width_of(const ImFont& font, std::string_view text) {
    return font.CalcTextSizeA(font.FontSize, FLT_MAX, 0, text.data(), text.data() + text.size()).x;
}

float texture_height_of(const ImFont& font, const ImFontAtlas& atlas, ImWchar c) {
    const ImFontGlyph* glyph = font.FindGlyphNoFallback(c);
    return glyph == nullptr ? 0 : (glyph->V1 - glyph->V0) * static_cast<float>(atlas.TexHeight);
}

TEST(DisplayScale, FontsBakedForTwoHundredPercentKeepTheirSizesInPoints) {
    ImFontAtlas plain_atlas, dense_atlas;
    auto plain = FontSet::build(plain_atlas, 1.0f);
    auto dense = FontSet::build(dense_atlas, 2.0f);
    ASSERT_TRUE(plain.has_value()) << plain.error().describe();
    ASSERT_TRUE(dense.has_value()) << dense.error().describe();
    ASSERT_EQ(plain->entries().size(), dense->entries().size());

    const std::string_view text = "Оплата Кофе 12 345 sat";
    for (std::size_t i = 0; i < plain->entries().size(); ++i) {
        const FontSet::Entry& a = plain->entries()[i];
        const FontSet::Entry& b = dense->entries()[i];
        if (a.brand_only) continue;
        SCOPED_TRACE(a.size);
        EXPECT_FLOAT_EQ(b.font->FontSize, a.font->FontSize);
        EXPECT_NEAR(b.font->Ascent, a.font->Ascent, 1.0f);
        // Advances are snapped to whole pixels (and the synthetic bold adds one) at either scale,
        // up to a pixel per letter at 100 %: the same text stays within 15 % of its width, far
        // from the double that a font left in pixels would take.
        EXPECT_NEAR(width_of(*b.font, text), width_of(*a.font, text), 0.15f * width_of(*a.font, text));
        // Twice the pixels in the texture for the same letter (a pixel or two of hinting apart).
        const float ratio =
            texture_height_of(*b.font, dense_atlas, u'Ж') / texture_height_of(*a.font, plain_atlas, u'Ж');
        EXPECT_NEAR(ratio, 2.0f, 0.5f);
    }
}

TEST(DisplayScale, AnUnusableScaleIsRefused) {
    for (float scale : {0.0f, -1.0f, NAN, 50.0f}) {
        ImFontAtlas atlas;
        EXPECT_FALSE(FontSet::build(atlas, scale).has_value()) << scale;
    }
}

}  // namespace
}  // namespace korvalt::ui
