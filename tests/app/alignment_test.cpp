// Things that must line up on screen: the phrase grid's numbers and words, a badge or a copy
// button beside a smaller text, the receive page's rule, and a long error in a centred card.
#include "app_harness.hpp"
#include "bitcoin/bip39.hpp"
#include "ui/pages/page_harness.hpp"
#include "ui/pages/payment_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace korvalt::testing {
namespace {

using app::OnboardingStep;
using app::Screen;

constexpr const char* PHRASE_24 =
    "abandon ability able about above absent absorb abstract absurd abuse access accident account accuse "
    "achieve acid acoustic acquire across act action actor actress actual";

float baseline(const ui::ProbeItem& item) { return item.min.y + item.font->Ascent; }
float middle_y(const ui::ProbeItem& item) { return (item.min.y + item.max.y) / 2; }

TEST(Alignment, PhraseGridNumbersAreRightAlignedOnTheWordsBaseline) {
    AppHarness h;
    h.app->onboarding.phrase = ln::SecureString(PHRASE_24);
    h.app->phase = OnboardingStep::ShowPhrase;
    h.frame();
    const auto words = ln::bip39::split_words(PHRASE_24);
    std::map<int, std::vector<float>> number_right, word_left;  // by column
    for (std::size_t k = 0; k < words.size(); ++k) {
        const ui::ProbeItem* number = h.find(std::to_string(k + 1) + ".");
        const ui::ProbeItem* word = h.find(words[k]);
        ASSERT_NE(number, nullptr) << k;
        ASSERT_NE(word, nullptr) << words[k];
        EXPECT_NEAR(baseline(*number), baseline(*word), 0.5f) << "word " << k + 1;
        EXPECT_LT(number->max.x, word->min.x);
        number_right[static_cast<int>(k % 3)].push_back(number->max.x);
        word_left[static_cast<int>(k % 3)].push_back(word->min.x);
    }
    for (auto* columns : {&number_right, &word_left}) {
        for (const auto& [column, xs] : *columns) {
            for (float x : xs) EXPECT_NEAR(x, xs.front(), 0.5f) << "column " << column;
        }
    }
}

TEST(Alignment, NodeCardBadgeAndCopyButtonsAreCentredOnTheirLabels) {
    PageHarness h(Screen::Dashboard, ui::testing::populated_snapshot("bcrt1qexample"));
    const ui::ProbeItem* status = h.find("Статус:");
    const ui::ProbeItem* badge = h.find("● Работает");
    ASSERT_NE(status, nullptr);
    ASSERT_NE(badge, nullptr);
    EXPECT_NEAR(middle_y(*badge), middle_y(*status), 1.0f);
    const ui::ProbeItem* id_label = h.find("ID узла:");
    ASSERT_NE(id_label, nullptr);
    const ui::ProbeItem* copy = nullptr;
    for (const auto& item : h.ui.probe().items()) {
        if (item.label == "⧉" && item.min.y > id_label->min.y - 10) {
            copy = &item;
            break;
        }
    }
    ASSERT_NE(copy, nullptr);
    EXPECT_NEAR(middle_y(*copy), middle_y(*id_label), 1.0f);
}

// A channel card's rows mix sizes: the state dot (12), its text (11) and the confirmations (10);
// the peer label and the monospace id; the capacity label and its bold amount. Each row reads on
// one baseline, and the badge and the buttons beside it are centred on it.
TEST(Alignment, ChannelCardRowsShareABaseline) {
    PageHarness h(Screen::Channels, ui::testing::populated_snapshot("bcrt1qexample"));
    const auto row_of = [&](std::string_view label) {
        const ui::ProbeItem* first = h.find(label);
        EXPECT_NE(first, nullptr) << label;
        return first;
    };
    const ui::ProbeItem* waiting = row_of("Ожидание");
    const ui::ProbeItem* count = row_of("(2/6)");
    ASSERT_TRUE(waiting && count);
    EXPECT_NEAR(baseline(*count), baseline(*waiting), 0.5f);
    // The pending card's dot: the last "●" above its state text.
    const ui::ProbeItem* dot = nullptr;
    for (const auto& item : h.ui.probe().items()) {
        if (item.label == "●" && item.max.y > waiting->min.y - 2 && item.min.y < waiting->max.y + 2)
            dot = &item;
    }
    ASSERT_NE(dot, nullptr);
    EXPECT_NEAR(baseline(*dot), baseline(*waiting), 0.5f);

    const ui::ProbeItem* active = row_of("Активен");
    const ui::ProbeItem* badge = row_of("публичный");
    const ui::ProbeItem* close = row_of("Закрыть");
    ASSERT_TRUE(active && badge && close);
    EXPECT_NEAR(middle_y(*badge), middle_y(*active), 1.0f);
    EXPECT_NEAR(middle_y(*close), middle_y(*active), 1.0f);

    const ui::ProbeItem* peer_label = row_of("Пир:");
    const ui::ProbeItem* peer = row_of("03a1b2c3d4…7e8f90");
    const ui::ProbeItem* capacity_label = row_of("Ёмкость:");
    const ui::ProbeItem* capacity = row_of("2,000,000 sat");
    ASSERT_TRUE(peer_label && peer && capacity_label && capacity);
    EXPECT_NEAR(baseline(*peer), baseline(*peer_label), 0.5f);
    EXPECT_NEAR(baseline(*capacity), baseline(*capacity_label), 0.5f);
    const ui::ProbeItem* copy = nullptr;
    for (const auto& item : h.ui.probe().items()) {
        if (item.label == "⧉" && item.min.y > peer->min.y - 10 && item.min.x > peer->max.x) {
            copy = &item;
            break;
        }
    }
    ASSERT_NE(copy, nullptr);
    EXPECT_NEAR(middle_y(*copy), middle_y(*peer), 1.0f);

    // The counters card: the count badges sit level with the filter field beside them.
    const ui::ProbeItem* total = row_of("3 всего");
    const ui::ProbeItem* filter = row_of("channel_filter");
    ASSERT_TRUE(total && filter);
    EXPECT_NEAR(middle_y(*total), middle_y(*filter), 1.0f);
}

// The rule between the receive form and the QR code spans the page's content, as the cards do,
// not the panel's margins as well.
TEST(Alignment, ReceiveRuleStaysWithinTheContent) {
    PageHarness h(Screen::Receive, ui::testing::populated_snapshot("bcrt1qexample"));
    h.app->receive.onchain = true;
    h.frame();
    const ui::ProbeItem* tab = h.find("⚡ Lightning");
    ASSERT_NE(tab, nullptr);
    const float content_left = tab->min.x;
    // The rule is drawn in the divider colour in the central panel (right of the sidebar, whose
    // column ends well before the panel's content starts).
    const float panel_left = content_left - 16;
    bool found = false;
    const ImDrawData* drawn = ImGui::GetDrawData();
    for (int n = 0; n < drawn->CmdListsCount; ++n) {
        for (const ImDrawVert& v : drawn->CmdLists[n]->VtxBuffer) {
            if (v.col != ui::DIVIDER_LINE.to_u32() || v.pos.x < panel_left - 0.5f) continue;
            found = true;
            EXPECT_GE(v.pos.x, content_left - 0.5f);
        }
    }
    EXPECT_TRUE(found);
}

// A long error under the onboarding card's centred content: every wrapped line is centred, as the
// lines of a short text are.
TEST(Alignment, LongErrorInACentredCardIsCentredLineByLine) {
    AppHarness h;
    h.app->onboarding.error =
        "Не удалось сохранить сид: нет места на диске, освободите место и попробуйте снова, ничего не потеряно";
    h.frame();
    const ui::ProbeItem* error = h.find(*h.app->onboarding.error);
    ASSERT_NE(error, nullptr);
    const ui::ProbeItem* title = h.find("Korvalt Wallet");
    ASSERT_NE(title, nullptr);
    const float card_middle = (title->min.x + title->max.x) / 2;
    // The error's glyphs, one line per baseline: each line's ink is centred on the card.
    std::map<int, std::pair<float, float>> lines;  // row → left and right ink
    const float row_height = error->font->FontSize + ImGui::GetStyle().ItemSpacing.y;
    const ImDrawData* drawn = ImGui::GetDrawData();
    for (int n = 0; n < drawn->CmdListsCount; ++n) {
        for (const ImDrawVert& v : drawn->CmdLists[n]->VtxBuffer) {
            if (v.col != ui::RED.to_u32() || v.pos.y < error->min.y || v.pos.y > error->max.y) continue;
            // The glyphs' upper corners sit in the upper half of their row; their x is the ink's.
            const float within = v.pos.y - error->min.y;
            const int row = static_cast<int>(within / row_height);
            if (within - static_cast<float>(row) * row_height > row_height / 2) continue;
            auto [it, added] = lines.try_emplace(row, v.pos.x, v.pos.x);
            it->second.first = std::min(it->second.first, v.pos.x);
            it->second.second = std::max(it->second.second, v.pos.x);
        }
    }
    ASSERT_GE(lines.size(), 2u) << "the error was expected to wrap";
    for (const auto& [row, ink] : lines) EXPECT_NEAR((ink.first + ink.second) / 2, card_middle, 4.0f) << "line " << row;
}

}  // namespace
}  // namespace korvalt::testing
