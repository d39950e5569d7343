// Toast ageing, fading, the capped time step, stacking, and toasts held back during onboarding.
#include "app_harness.hpp"

#include "app/absence_warning.hpp"
#include "app/toasts.hpp"

#include <imgui_internal.h>

#include <gtest/gtest.h>

namespace korvalt::testing {
namespace {

// The expected values fit a straight-line fade over the last 0.5 s, cut down to a whole number:
// 0.25 s is half of the fade, 127.5, which becomes 127, and 0.001 s gives 0.51, which becomes 0.
// Below zero the result stays 0.
TEST(Toasts, OpaqueUntilTheLastHalfSecondThenFading) {
    EXPECT_EQ(app::toast_alpha(4.0f), 255);
    EXPECT_EQ(app::toast_alpha(0.51f), 255);
    EXPECT_EQ(app::toast_alpha(0.5f), 255);
    EXPECT_EQ(app::toast_alpha(0.25f), 127);
    EXPECT_EQ(app::toast_alpha(0.001f), 0);
    EXPECT_EQ(app::toast_alpha(-1.0f), 0);
}

TEST(Toasts, FramesAgeByAtMostATenthOfASecondAndExpire) {
    AppHarness h(/*seed_exists=*/true);
    h.send_event(NodeEvent::Error{"boom"});
    h.frame(0.05f);
    ASSERT_EQ(h.app->toasts.items().size(), 1u);
    // A toast starts with 4 s, and the frame that takes in its event already ages it: 4.0 - 0.05 =
    // 3.95.
    EXPECT_FLOAT_EQ(h.app->toasts.items()[0].remaining, 3.95f);
    // A visible toast changes with time alone, so the next frame has to come without waiting for
    // input. Once the last toast has gone, the app is back to OnInput.
    EXPECT_EQ(h.app->next_frame(), app::NextFrame::AtOnce);

    h.frame(5.0f);  // a long gap counts as 0.1 s
    // 3.95 - 0.1 = 3.85, where an uncapped step of 5 s would have removed the toast before anyone
    // could read it.
    EXPECT_NEAR(h.app->toasts.items()[0].remaining, 3.85f, 1e-5);

    while (!h.app->toasts.items().empty()) h.frame(0.1f);
    EXPECT_EQ(h.app->next_frame(), app::NextFrame::OnInput);
}

TEST(Toasts, ThreeInOneFrameStackWithTheLastOnTop) {
    AppHarness h(true);
    h.send_event(NodeEvent::Error{"first"});
    h.send_event(NodeEvent::Error{"second"});
    h.send_event(NodeEvent::Error{"third"});
    h.frame();
    h.frame();
    ASSERT_EQ(h.app->toasts.items().size(), 3u);

    ImGuiContext& g = *ImGui::GetCurrentContext();
    // ImGui keeps its window list in display order from back to front, so a larger index means
    // drawn later and on top. A name that is not in the list gives -1.
    const auto order = [&](const char* name) {
        for (int i = 0; i < g.Windows.Size; ++i)
            if (std::string_view(g.Windows[i]->Name) == name) return i;
        return -1;
    };
    const int first = order("toast_first"), second = order("toast_second"), third = order("toast_third");
    // Once the first index is known to be 0 or more, the two comparisons below also prove that the
    // other windows exist, because -1 could not be greater.
    ASSERT_GE(first, 0);
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    EXPECT_GT(first, order("start"));  // over the card's panel
    // All share the bottom-right anchor, 16 points in.
    for (const char* name : {"toast_first", "toast_third"}) {
        ImGuiWindow* w = ImGui::FindWindowByName(name);
        ASSERT_NE(w, nullptr);
        // Position plus size is the bottom-right corner, expected at 1264 by 804 on the 1280 by
        // 820 display whatever the length of the message.
        EXPECT_FLOAT_EQ(w->Pos.x + w->Size.x, 1280 - 16);
        EXPECT_FLOAT_EQ(w->Pos.y + w->Size.y, 820 - 16);
    }
}

TEST(Toasts, AMessageAlreadyShowingRestartsItsTimeInsteadOfDrawingTwice) {
    AppHarness h(true);
    h.send_event(NodeEvent::Info{"Кошелёк синхронизирован"});
    h.send_event(NodeEvent::Info{"other"});
    h.frame(0.1f);
    h.frame(0.1f);
    h.send_event(NodeEvent::Info{"Кошелёк синхронизирован"});
    // Sent twice before the same frame, so repeats within one batch of events have to merge as
    // well as a repeat of a toast from an earlier frame.
    h.send_event(NodeEvent::Info{"Кошелёк синхронизирован"});
    h.frame(0.1f);
    h.frame(0.1f);  // auto-resized windows take their size a frame late
    const auto& items = h.app->toasts.items();
    ASSERT_EQ(items.size(), 2u) << "one toast per message";
    EXPECT_EQ(items[0].message, "other");
    // This toast has lived through all four frames: 4.0 - 4 * 0.1 = 3.6.
    EXPECT_NEAR(items[0].remaining, 3.6f, 1e-5);
    // The repeat is the newest: on top, with its time started again.
    EXPECT_EQ(items[1].message, "Кошелёк синхронизирован");
    // The repeat arrived before the third frame and has aged by two since: 4.0 - 2 * 0.1 = 3.8.
    EXPECT_NEAR(items[1].remaining, 3.8f, 1e-5);
    ImGuiWindow* window = ImGui::FindWindowByName("toast_Кошелёк синхронизирован");
    ASSERT_NE(window, nullptr);
    // One line of text: the window is as tall as the "other" toast's.
    ImGuiWindow* other = ImGui::FindWindowByName("toast_other");
    ASSERT_NE(other, nullptr);
    // ImGui appends to a window that is begun twice under one name in a frame, so drawing the
    // repeat twice would show up as extra height here.
    EXPECT_FLOAT_EQ(window->Size.y, other->Size.y);
}

TEST(Toasts, PushedDuringOnboardingKeepTheirFullTime) {
    AppHarness h;  // the welcome card
    h.send_event(NodeEvent::Info{"hello"});
    // Fifty frames of 0.1 s make 5 s, more than the 4 s a toast lives, so it would be gone if it
    // aged while held back.
    for (int i = 0; i < 50; ++i) h.frame(0.1f);
    ASSERT_EQ(h.app->toasts.items().size(), 1u);
    EXPECT_FLOAT_EQ(h.app->toasts.items()[0].remaining, 4.0f);
    // A held toast is neither drawn nor aged, so it must not keep the app redrawing.
    EXPECT_EQ(h.app->next_frame(), app::NextFrame::OnInput);
    EXPECT_EQ(ImGui::FindWindowByName("toast_hello"), nullptr);

    h.app->phase = app::OnboardingStep::Ready;
    h.frame(0.1f);
    // The first frame after onboarding both shows the toast and ages it by one step, 4.0 - 0.1.
    EXPECT_FLOAT_EQ(h.app->toasts.items()[0].remaining, 3.9f);
    EXPECT_NE(ImGui::FindWindowByName("toast_hello"), nullptr);
}

// The node's finding that it was away too long is worded once, as a warning that stays longer.
TEST(Toasts, ALongAbsenceIsWarnedOnceInWords) {
    AppHarness h(true);
    NodeSnapshot snapshot = snapshot_with(NodeStatus::running());
    h.send_event(NodeEvent::Snapshot{snapshot});
    h.frame();
    EXPECT_TRUE(h.app->toasts.items().empty());

    snapshot.long_absence = LongAbsence{1'100, 2'016};
    h.send_event(NodeEvent::Snapshot{snapshot});
    // The finding stays in later snapshots for as long as the node reports it, so a second
    // snapshot with the same numbers must not add a second toast.
    h.send_event(NodeEvent::Snapshot{snapshot});
    h.frame(0.1f);
    ASSERT_EQ(h.app->toasts.items().size(), 1u);
    const app::Toast& toast = h.app->toasts.items()[0];
    EXPECT_TRUE(toast.is_warning);
    EXPECT_FALSE(toast.is_error);
    EXPECT_FLOAT_EQ(toast.remaining, app::WARNING_TOAST_SECONDS - 0.1f);
    // At ten minutes a block, 1100 blocks are about 7.6 days, rounded to 8, and 1100 is more than
    // 1008, half of 2016.
    EXPECT_EQ(
        toast.message,
        "Кошелёк был закрыт 1100 блоков (около 8 дн.): это больше половины из 2016 блоков, за которые он "
        "должен ответить, если канал закроют старым состоянием. Не оставляйте его закрытым так надолго.");
    // 1441 blocks are just over 10 days and stay 10, so the days are rounded to the nearest and
    // not up. The number ends in 41, which takes the singular "блок".
    EXPECT_TRUE(app::long_absence_warning(LongAbsence{1'441, 2'016})
                    .starts_with("Кошелёк был закрыт 1441 блок (около 10 дн.)"));
}

}  // namespace
}  // namespace korvalt::testing
