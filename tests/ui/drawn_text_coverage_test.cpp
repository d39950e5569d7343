// Every text the screens draw has its glyphs in the font it is really drawn with, sizes and faces
// included: the screens are drawn in their states (onboarding steps, the unlock card, every page
// full and empty, with the node in each status, toasts) and each recorded label is checked
// against its font. A sign asked for at a size whose nearest font lacks it shows up here.
#include "app/app_harness.hpp"
#include "ui/pages/page_harness.hpp"
#include "ui/pages/payment_fixtures.hpp"

#include "ui/theme/fonts.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace korvalt::ui {
namespace {

using app::OnboardingStep;
using app::Screen;
using korvalt::testing::AppHarness;
using korvalt::testing::PageHarness;

//! Checks the labels of the harness's last frame; `where` names the screen in failures.
void expect_every_label_drawable(const AppHarness& h, const std::string& where, std::set<std::string>& seen) {
    std::size_t checked = 0;
    for (const ProbeItem& item : h.ui.probe().items()) {
        if (item.font == nullptr) continue;
        ++checked;
        seen.insert(item.label);
        EXPECT_TRUE(font_draws(*item.font, display_text(item.label)))
            << where << ": \"" << item.label << "\" is drawn with a " << item.font->FontSize
            << "-pixel font that lacks some of its characters";
    }
    EXPECT_GT(checked, 0u) << where << " drew no labels";
}

TEST(DrawnTextCoverage, OnboardingAndUnlockCards) {
    std::set<std::string> seen;
    const struct {
        OnboardingStep step;
        const char* name;
    } steps[] = {{OnboardingStep::Welcome, "welcome"},         {OnboardingStep::ShowPhrase, "phrase"},
                 {OnboardingStep::CheckBackup, "backup check"}, {OnboardingStep::ImportPhrase, "import"},
                 {OnboardingStep::SetPassword, "password"}};
    for (const auto& step : steps) {
        AppHarness h;
        h.app->onboarding.phrase = ln::SecureString(
            "abandon ability able about above absent absorb abstract absurd abuse access accident account accuse "
            "achieve acid acoustic acquire across act action actor actress actual");
        h.app->onboarding.error = "Неверная сид-фраза: слово 7 не из списка BIP-39";
        h.app->phase = step.step;
        h.frame();
        expect_every_label_drawable(h, step.name, seen);
    }
    AppHarness unlock(true);
    unlock.app->onboarding.error = "Неверный пароль или повреждённый сид";
    unlock.frame();
    expect_every_label_drawable(unlock, "unlock card", seen);
    EXPECT_TRUE(seen.contains("⚡"));  // the logo is among the checked labels
}

TEST(DrawnTextCoverage, EveryPageFullAndEmptyInEveryNodeStatus) {
    std::set<std::string> seen;
    const Screen screens[] = {Screen::Dashboard, Screen::Channels, Screen::Send,
                              Screen::Receive,   Screen::History,  Screen::Settings};
    const NodeStatus statuses[] = {NodeStatus::running(), NodeStatus::stopped(), NodeStatus::starting(),
                                   NodeStatus::error("cannot listen on 0.0.0.0:9735")};
    PageHarness h(Screen::Dashboard, {}, ImVec2(1280, 2400));
    h.app->channels.form_open = true;
    for (Screen screen : screens) {
        for (const NodeStatus& status : statuses) {
            for (bool full : {true, false}) {
                h.app->screen = screen;
                h.app->node_view = full ? ui::testing::populated_snapshot("bcrt1qexample") : NodeSnapshot{};
                h.app->node_view.status = status;
                h.app->receive.onchain = !full;
                h.app->push_toast("Транзакция отправлена: 420648a1b53e00f35122…", false);
                h.app->push_toast("Ошибка открытия канала: cannot connect", true);
                h.frame();
                expect_every_label_drawable(
                    h, "screen " + std::to_string(static_cast<int>(screen)) + (full ? " full" : " empty"), seen);
            }
        }
    }
    EXPECT_TRUE(seen.contains("☰"));  // the history's empty state
}

}  // namespace
}  // namespace korvalt::ui
