// The unlock card and the main window's reactions to worker events and sidebar clicks.
#include "app_harness.hpp"

#include "storage/wallet_config.hpp"
#include "ui/theme/palette.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace korvalt::testing {
namespace {

using Kind = NodeStatus::Kind;

// Null unless Start is the only command in the batch. The pointer leads into `commands` and is
// good only while that vector lives unchanged.
const NodeCommand::Start* only_start(const std::vector<NodeCommand>& commands) {
    return commands.size() == 1 ? commands[0].get_if<NodeCommand::Start>() : nullptr;
}

TEST(StartCard, EnterInThePasswordFieldStartsLikeTheButton) {
    // With a seed present the App opens on the unlock card instead of the welcome step.
    AppHarness h(/*seed_exists=*/true);
    ASSERT_TRUE(h.app->starting);
    ASSERT_NE(h.find("Введите пароль"), nullptr);
    ASSERT_TRUE(h.type_into("unlock_password", "hunter2"));
    // Typing alone sends nothing, so the Start read below comes from the Enter key.
    EXPECT_TRUE(h.sent().empty());
    h.press_enter();
    auto commands = h.sent();
    const auto* start = only_start(commands);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->password.view(), "hunter2");
    EXPECT_EQ(h.app->wallet_password.view(), "hunter2");

    // Nothing is typed again: the second Start carries the same password because the first one
    // left the field alone.
    ASSERT_TRUE(h.click("▶ Разблокировать"));
    // Assigning a new batch leaves `start` dangling, so the command is looked up again below.
    commands = h.sent();
    ASSERT_NE(only_start(commands), nullptr);
    EXPECT_EQ(only_start(commands)->password.view(), "hunter2");
    EXPECT_EQ(h.app->onboarding.unlock_password.view(), "hunter2");  // the field keeps its text
}

// Plays the worker through a failed start and a successful one on a single card. Events wait in
// the queue until the next frame, so each group is followed by a frame before its effects are
// checked.
TEST(StartCard, ErrorsAndSnapshotsUntilTheNodeRuns) {
    AppHarness h(true);
    h.send_event(NodeEvent::Snapshot{snapshot_with(NodeStatus::starting())});
    h.frame();
    EXPECT_TRUE(h.app->starting);
    EXPECT_NE(h.find("◎ Запуск узла…"), nullptr);
    // The password prompt gives way to the progress line while the node starts, and returns after
    // the error.
    EXPECT_EQ(h.find("Введите пароль"), nullptr);
    EXPECT_EQ(h.app->next_frame(), app::NextFrame::Within200ms);

    h.send_event(NodeEvent::Error{"Не удалось запустить узел: Неверный пароль или повреждённый сид"});
    // Both events are handled in one frame, in the order sent. The snapshot's shorter text must
    // not replace the full message from the Error event.
    h.send_event(NodeEvent::Snapshot{snapshot_with(NodeStatus::error("Неверный пароль"))});
    h.frame();
    EXPECT_TRUE(h.app->starting);
    EXPECT_EQ(h.app->start_error, "Не удалось запустить узел: Неверный пароль или повреждённый сид");
    // Only the Error event raises a toast; the snapshot with the error status adds none.
    ASSERT_EQ(h.app->toasts.items().size(), 1u);
    EXPECT_TRUE(h.app->toasts.items()[0].is_error);
    // Draws the card once more, now that the events have been taken in, before its labels are
    // read.
    h.frame();
    const ui::ProbeItem* error_line =
        h.find("Не удалось запустить узел: Неверный пароль или повреждённый сид");
    ASSERT_NE(error_line, nullptr);
    EXPECT_EQ(error_line->colour, ui::RED);
    EXPECT_NE(h.find("Введите пароль"), nullptr);
    EXPECT_EQ(h.app->next_frame(), app::NextFrame::AtOnce);  // the toast is live

    // Submitting again clears the old error.
    ASSERT_TRUE(h.click("▶ Разблокировать"));
    // Cleared by the submit itself, before the worker has answered.
    EXPECT_FALSE(h.app->start_error);

    // The field was empty until now, so it needs some text for the wipe below to prove anything.
    h.app->onboarding.unlock_password = ln::SecureString("typed");
    h.send_event(NodeEvent::Snapshot{snapshot_with(NodeStatus::running())});
    h.frame();
    // Running is what closes the card; the starting and error snapshots above left it open.
    EXPECT_FALSE(h.app->starting);
    EXPECT_TRUE(h.app->onboarding.unlock_password.empty());  // wiped with the card
    h.frame();
    EXPECT_NE(h.find("Дашборд"), nullptr);

    // In the main window an error is a toast only.
    h.send_event(NodeEvent::Error{"later"});
    h.frame();
    EXPECT_FALSE(h.app->start_error);
    // The newest toast is last; the one from the failed start may still be in the list.
    EXPECT_EQ(h.app->toasts.items().back().message, "later");
}

TEST(MainWindow, InvoiceCreatedOpensTheReceivePageFromAnyPage) {
    AppHarness h;
    h.app->phase = app::OnboardingStep::Ready;
    // Starts from a page other than Receive, so the switch can only come from the event.
    h.app->screen = app::Screen::Settings;
    h.send_event(NodeEvent::InvoiceCreated{"lnbc1invoice"});
    h.frame();
    EXPECT_EQ(h.app->screen, app::Screen::Receive);
    EXPECT_EQ(h.app->receive.invoice, "lnbc1invoice");

    h.send_event(NodeEvent::AddressGenerated{"bc1qaddress"});
    h.send_event(NodeEvent::PaymentSent{std::string(64, 'a')});
    h.send_event(NodeEvent::Info{"Узел остановлен"});
    h.frame();
    EXPECT_EQ(h.app->node_view.onchain_address, "bc1qaddress");
    // Two toasts from four events: the new invoice and the new address change the state without
    // one. The toasts keep the order of their events.
    ASSERT_EQ(h.app->toasts.items().size(), 2u);
    EXPECT_EQ(h.app->toasts.items()[0].message, "⚡ Платёж отправлен!");
    EXPECT_FALSE(h.app->toasts.items()[0].is_error);
    EXPECT_EQ(h.app->toasts.items()[1].message, "Узел остановлен");
}

// Opening the page sends NewAddress only when the node is running and no address is known yet;
// each other row breaks one or both conditions.
TEST(MainWindow, ReceiveAsksForAnAddressOnlyWhenRunningWithoutOne) {
    const struct {
        NodeStatus status;
        bool has_address;
        bool expect_new_address;
    } cases[] = {
        {NodeStatus::running(), false, true},
        {NodeStatus::running(), true, false},
        {NodeStatus::stopped(), false, false},
        {NodeStatus::starting(), false, false},
    };
    for (const auto& c : cases) {
        // A fresh App for each case, so no address or command carries over from the one before.
        AppHarness h;
        h.app->phase = app::OnboardingStep::Ready;
        h.app->node_view.status = c.status;
        if (c.has_address) h.app->node_view.onchain_address = "bc1qexisting";
        h.frame();
        ASSERT_TRUE(h.click("Получить"));
        EXPECT_EQ(h.app->screen, app::Screen::Receive);
        const auto commands = h.sent();
        const bool asked = commands.size() == 1 && commands[0].holds<NodeCommand::NewAddress>();
        EXPECT_EQ(asked, c.expect_new_address) << static_cast<int>(c.status.kind) << " " << c.has_address;
        // Catches what `asked` can't: where no request is expected, a single command of another
        // kind would leave `asked` false and pass the check above.
        EXPECT_EQ(commands.size(), c.expect_new_address ? 1u : 0u);
    }
}

TEST(MainWindow, NodeControlsFollowTheStatus) {
    AppHarness h;
    h.app->phase = app::OnboardingStep::Ready;
    // Start from the main window takes its password from here; no field is shown for it.
    h.app->wallet_password = ln::SecureString("pw");
    h.frame();
    EXPECT_NE(h.find("Остановлен"), nullptr);
    ASSERT_TRUE(h.click("▶ Запустить"));
    auto commands = h.sent();
    ASSERT_NE(only_start(commands), nullptr);
    EXPECT_EQ(only_start(commands)->password.view(), "pw");
    // No event has changed the status, so the node still counts as stopped and its start buttons
    // stay available.
    ASSERT_TRUE(h.click("▶ Запустить Lightning узел"));  // the dashboard's start button
    // The batch is a temporary, which is enough here because the pointer is only compared with
    // null and not read.
    EXPECT_NE(only_start(h.sent()), nullptr);

    // Written into the view directly, with no snapshot from the worker; the controls are drawn
    // from this field.
    h.app->node_view.status = NodeStatus::running();
    h.frame();
    EXPECT_EQ(h.find("▶ Запустить Lightning узел"), nullptr);
    ASSERT_TRUE(h.click("■ Стоп"));
    commands = h.sent();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(commands[0].holds<NodeCommand::Stop>());
    ASSERT_TRUE(h.click("↻ Синхр."));
    commands = h.sent();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(commands[0].holds<NodeCommand::Sync>());
}

TEST(MainWindow, ALongStatusErrorIsCutOnACharacterBoundary) {
    AppHarness h;
    h.app->phase = app::OnboardingStep::Ready;
    // One ASCII byte then two-byte letters: 40 bytes would split a letter, so 39 are shown.
    std::string text = "a";
    // Makes 1 + 25 × 2 = 51 bytes, well over the limit.
    for (int i = 0; i < 25; ++i) text += "ж";
    h.app->node_view.status = NodeStatus::error(text);
    h.frame();
    // The mark and its space are added to the cut text and don't count towards the 40 bytes. The
    // text keeps 1 + 19 × 2 = 39 bytes; a twentieth letter would make 41.
    std::string expected = "✕ a";
    for (int i = 0; i < 19; ++i) expected += "ж";
    const ui::ProbeItem* line = h.find(expected);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->colour, ui::RED);
    EXPECT_EQ(h.find("▶ Запустить"), nullptr);  // no button in the error state

    // Five bytes are under the limit, so the text is shown whole.
    h.app->node_view.status = NodeStatus::error("short");
    h.frame();
    EXPECT_NE(h.find("✕ short"), nullptr);
}

TEST(MainWindow, SidebarBadgeFollowsTheSettingsFile) {
    AppHarness h;
    h.app->phase = app::OnboardingStep::Ready;
    h.frame();
    EXPECT_NE(h.find("Mainnet"), nullptr);  // no file: the defaults
    WalletConfig config = WalletConfig::defaults();
    config.network = Network::Testnet;
    // Written behind the App's back: the next frame must show the new network with no event or
    // restart.
    ASSERT_TRUE(WalletConfig::save(h.dir.path(), config));
    h.frame();
    EXPECT_NE(h.find("Testnet"), nullptr);

    { std::ofstream(h.dir.path() / "config.json") << "{ not json"; }
    // The braces above close the stream, so the broken text is on disk before this frame.
    h.frame();
    // A file that can't be parsed is not treated like a missing one: neither the old network nor
    // the default is shown, while the rest of the window still draws.
    EXPECT_EQ(h.find("Testnet"), nullptr);
    EXPECT_EQ(h.find("Mainnet"), nullptr);
    EXPECT_NE(h.find("Дашборд"), nullptr);
}

TEST(MainWindow, EveryPageShowsItsHeaderInItsOwnScrollArea) {
    AppHarness h;
    h.app->phase = app::OnboardingStep::Ready;
    h.frame();
    // The dashboard comes last because it is the page shown at the start; by then it has to be
    // reached by a click from another page.
    const struct {
        const char* row;
        const char* title;
    } pages[] = {
        {"Каналы", "Каналы"},       {"Отправить", "Отправить"},
        {"Получить", "Получить"},   {"История", "История платежей"},
        {"Настройки", "Настройки"}, {"Дашборд", "Дашборд"},
    };
    for (const auto& page : pages) {
        ASSERT_TRUE(h.click(page.row)) << page.row;
        int titles = 0;
        // A sidebar row can have the same text as its page's title, so the kind is compared as
        // well and only plain labels are counted.
        for (const auto& item : h.ui.probe().items())
            if (item.label == page.title && item.kind == ui::ProbeKind::Label) ++titles;
        EXPECT_EQ(titles, 1) << page.title;
    }
}

}  // namespace
}  // namespace korvalt::testing
