// Soft breaks of multi-line fields: where they go, and that no edit lets one reach the user's text.
#include "ui/theme/soft_wrap.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace korvalt::ui {
namespace {

// Every character one unit wide, so widths are character counts.
const GlyphAdvance ONE_UNIT = [](unsigned int) { return 1.0f; };

// Copied into a string because the view must not outlive the temporary that soft_wrapped returns.
std::string wrapped(std::string_view text, float width) {
    return std::string(soft_wrapped(text, width, ONE_UNIT).view());
}

std::vector<std::string> visual_lines(std::string_view display) {
    // Starts with one line, so an empty display counts as one empty line. Dropping '\r' makes a
    // soft break, "\r\n", and the user's own '\n' split lines alike.
    std::vector<std::string> lines(1);
    for (char c : display) {
        if (c == '\n')
            lines.emplace_back();
        else if (c != '\r')
            lines.back().push_back(c);
    }
    return lines;
}

TEST(SoftWrap, BreaksAfterTheLastSpaceThatFitsAndSplitsWordsWiderThanTheLine) {
    struct Case {
        std::string text;
        float width;
        std::string display;
    };
    // Trailing spaces do not count towards the width: "abc   " stays whole in a line of 4. A word
    // wider than the line starts on a new line and is then cut, so "verylongword" at width 5
    // becomes pieces of 5, 5 and 2.
    const Case cases[] = {
        {"abc def ghi", 8, "abc def \r\nghi"},
        {"abc def", 7, "abc def"},                          // exactly the width
        {"abc   def", 4, "abc   \r\ndef"},                  // spaces stay at the end of their line
        {"lnbc1500n1pj9qq", 5, "lnbc1\r\n500n1\r\npj9qq"},  // one token: broken by character
        {"ab verylongword", 5, "ab \r\nveryl\r\nongwo\r\nrd"},
        {"one\ntwo three", 5, "one\ntwo \r\nthree"},  // the user's own breaks start a new line
        {"ж ё щ", 2, "ж \r\nё \r\nщ"},                // widths count characters, not bytes
        {"", 5, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wrapped(c.text, c.width), c.display) << c.text;
        // The way back removes only the "\r\n" pairs; a lone '\n' is the user's and stays.
        EXPECT_EQ(without_soft_breaks(c.display).view(), c.text);
    }
}

TEST(SoftWrap, EveryLineFitsAndTheTextComesBackForRandomTexts) {
    // A fixed seed gives the same texts on every run, so a failure can be repeated.
    std::mt19937 random(7);
    // Two of the six characters are spaces, which makes runs of blanks common. There is no '\r',
    // as such texts are not wrapped at all.
    const std::string alphabet = "ab  \nc";
    for (int round = 0; round < 300; ++round) {
        std::string text;
        const int length = static_cast<int>(random() % 60);
        for (int i = 0; i < length; ++i) text.push_back(alphabet[random() % alphabet.size()]);
        const float width = static_cast<float>(1 + random() % 9);
        const std::string display = wrapped(text, width);
        EXPECT_EQ(without_soft_breaks(display).view(), text);
        for (const std::string& line : visual_lines(display)) {
            // Measures up to the last character that is not a space, since spaces may hang over
            // the edge. A line of blanks alone counts as 0.
            const std::size_t ink = line.find_last_not_of(' ');
            EXPECT_LE(ink == std::string::npos ? 0 : ink + 1, static_cast<std::size_t>(width))
                << "'" << line << "' in '" << text << "'";
        }
        // The end of the text is included, because a cursor can stand there. In "abc def \r\nghi"
        // the 'h' is at 9 in the user's text and at 11 in the display, and 11 has to lead back to
        // 9.
        for (std::size_t at = 0; at <= text.size(); ++at)
            EXPECT_EQ(plain_offset(display, display_offset(display, at)), at);
    }
}

TEST(SoftWrap, TextsWithACarriageReturnAreShownAsTheyAre) {
    EXPECT_TRUE(can_soft_wrap("abc def\nghi"));
    // A '\r' typed or pasted by the user could not be told from half of a soft break, and
    // unwrapping would delete it.
    EXPECT_FALSE(can_soft_wrap("abc\r\ndef"));
}

TEST(SoftWrap, EditsReachTheUsersTextWithoutSoftBreaks) {
    // The display below is "abc def \r\nghi" (width 8); `after` is the editor's buffer after the key.
    const std::string before = "abc def \r\nghi";
    struct Case {
        const char* what;
        std::string after;
        std::size_t cursor;
        EditKey key;
        std::string text;
        std::size_t text_cursor;
    };
    // The key matters because the buffer alone is ambiguous: "abc def \nghi" with the cursor at 8
    // follows both Backspace and Delete. The editor removed only half of the break, which the user
    // does not see, so the edit is carried on to a real character: Backspace takes the space
    // before the break, Delete the 'g' after it. In the other rows the soft breaks are simply
    // dropped, and a cursor behind one moves back by two, as from 21 to 19.
    const Case cases[] = {
        {"typed in the first line", "abcX def \r\nghi", 4, EditKey::Other, "abcX def ghi", 4},
        {"typed at the start of the second line", "abc def \r\nXghi", 11, EditKey::Other, "abc def Xghi", 9},
        {"typed between the two halves of the break", "abc def \rX\nghi", 10, EditKey::Other, "abc def Xghi",
         9},
        {"Backspace at the start of the second line", "abc def \rghi", 9, EditKey::Backspace, "abc defghi",
         7},
        {"Backspace after the carriage return", "abc def \nghi", 8, EditKey::Backspace, "abc defghi", 7},
        {"Delete at the end of the first line", "abc def \nghi", 8, EditKey::Delete, "abc def hi", 8},
        {"Enter at the end of the first line", "abc def \n\r\nghi", 9, EditKey::Other, "abc def \nghi", 9},
        {"a selection across the break cut", "abc dehi", 6, EditKey::Other, "abc dehi", 6},
        {"a paste over a selection across the break", "abc dPASTEhi", 10, EditKey::Other, "abc dPASTEhi", 10},
        {"a paste at the end", "abc def \r\nghi jkl mno", 21, EditKey::Other, "abc def ghi jkl mno", 19},
        {"everything removed", "", 0, EditKey::Other, "", 0},
    };
    for (const Case& c : cases) {
        const PlainEdit edit = carry_edit(before, c.after, c.cursor, c.key);
        EXPECT_EQ(edit.text.view(), c.text) << c.what;
        EXPECT_EQ(edit.cursor, c.text_cursor) << c.what;
    }
}

TEST(SoftWrap, BackspaceOverABreakRemovesAWholeCharacter) {
    const std::string before = "ab ж\r\ngh";  // "ж" is two bytes
    const PlainEdit edit = carry_edit(before, "ab ж\rgh", 7, EditKey::Backspace);
    // Removing a single byte before the break would leave half of a UTF-8 sequence in the text, so
    // both bytes go and the cursor lands at 3, after "ab ".
    EXPECT_EQ(edit.text.view(), "ab gh");
    EXPECT_EQ(edit.cursor, 3u);
}

}  // namespace
}  // namespace korvalt::ui
