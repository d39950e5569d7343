#include "platform/text_case.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvalt::platform {
namespace {

// The same answers from ICU (Linux) and LCMapStringEx (Windows): the history search and the
// channel filter must find the same rows on both.
TEST(LowerCase, FollowsTheUnicodeRulesOnEveryPlatform) {
    const struct {
        const char* text;
        const char* lower;
    } cases[] = {
        {"", ""},
        {"ABC def 123", "abc def 123"},
        {"ОПЛАТА Кофе №5 Ёлка", "оплата кофе №5 ёлка"},
        {"ÀÉÎ Straße", "àéî straße"},
        // A capital sigma ending a word takes the final form; elsewhere the ordinary one.
        {"ΣΑΣ", "σας"},
        {"ΣΑΣ ΣΑΣ", "σας σας"},
        {"ΟΔΟΣ.", "οδος."},
        {"ΑΣ'", "ας'"},
        {"ΑΣΑ", "ασα"},
        {"Σ", "σ"},
    };
    for (const auto& c : cases) EXPECT_EQ(lower_case(c.text), c.lower) << c.text;
}

TEST(LowerCase, IllFormedBytesBecomeReplacementCharacters) {
    EXPECT_EQ(lower_case("A\xff"
                         "B"),
              "a\xef\xbf\xbd"
              "b");
}

}  // namespace
}  // namespace korvalt::platform
