// The pages in headless frames of the main window: what is on screen and what a click sends.
#include "ui/pages/page_harness.hpp"
#include "ui/pages/payment_fixtures.hpp"

#include "file_helpers.hpp"
#include "storage/wallet_config.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <string_view>

namespace korvalt::ui {
namespace {

using app::Screen;
using korvalt::testing::PageHarness;
using korvalt::testing::running_snapshot;
using korvalt::testing::snapshot_with;
using K = PaymentRowKind;
using S = PaymentRowStatus;
namespace fs = std::filesystem;

// The payee key expected in the typing test belongs to this text, so replacing the invoice means
// replacing that key as well.
constexpr const char* INVOICE =
    "lnbc1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyq"
    "cyq5rqwzqfqypqdpl2pkx2ctnv5sxxmmwwd5kgetjypeh2ursdae8g6twvus8g6rfwvs8qun0dfjkxaq9qrsgq357wnc5r2ueh7ck6q93dj32"
    "dlqnls087fxdwk8qakdyafkq3yap9us6v52vjjsrvywa6rt52cm9r9zqt8r2t7mlcwspyetp5h2tztugp9lfyql";

// Returns void because a fatal assertion needs that. Such a failure leaves this helper alone, and
// the calling test goes on, though it is still marked as failed.
void save_usd_choice(const fs::path& dir, bool show) {
    WalletConfig config = WalletConfig::defaults();
    config.show_amounts_in_usd = show;
    ASSERT_TRUE(WalletConfig::save(dir, config));
}

TEST(SendPageFrames, NodeOffShowsOnlyTheWarning) {
    // Each status other than running gets its own harness. Starting and failed nodes hide the form
    // just as a stopped one does.
    for (NodeStatus status : {NodeStatus::stopped(), NodeStatus::starting(), NodeStatus::error("x")}) {
        NodeSnapshot snapshot;
        snapshot.status = status;
        PageHarness h(Screen::Send, snapshot);
        EXPECT_NE(h.find("⚠ Узел отключен"), nullptr);
        EXPECT_EQ(h.find("⚡ Оплатить инвойс"), nullptr);
        EXPECT_EQ(h.find("invoice_text"), nullptr);
    }
}

TEST(SendPageFrames, TypedInvoiceDecodesAndPays) {
    PageHarness h(Screen::Send, running_snapshot());
    // Items are looked up again after each step because the probe describes one frame, and a
    // pointer kept from an earlier frame would show an outdated state.
    ASSERT_FALSE(h.find("⚡ Оплатить инвойс")->enabled);
    ASSERT_TRUE(h.type_into("invoice_text", INVOICE));
    // One more frame after the typing makes sure the probe holds a page drawn from the complete
    // invoice text.
    h.frame();
    EXPECT_NE(h.find("✔ Инвойс расшифрован"), nullptr);
    EXPECT_TRUE(h.any_containing("03e7156ae33b0a208d0744199163177e909e80176e55d97a2f221ede0f934dd9ad"));
    ASSERT_TRUE(h.click("⚡ Оплатить инвойс"));
    const auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    const auto* pay = sent[0].get_if<NodeCommand::PayInvoice>();
    ASSERT_NE(pay, nullptr);
    // The command carries the invoice exactly as typed, and no separate amount is added to it.
    EXPECT_EQ(pay->invoice, INVOICE);
    EXPECT_FALSE(pay->amount_msat);
    // Sending empties the field, and the empty field disables the button in turn, so the same
    // invoice is not sent by a second click.
    EXPECT_TRUE(h.app->send.invoice_text.empty());
    EXPECT_FALSE(h.find("⚡ Оплатить инвойс")->enabled);
}

TEST(SendPageFrames, OnchainTabSendsAndKeepsTexts) {
    PageHarness h(Screen::Send, running_snapshot());
    ASSERT_TRUE(h.click("⛓ On-Chain"));
    ASSERT_TRUE(h.type_into("address_text", "bcrt1qexample"));
    // The plus sign is accepted by the number parser. The command below carries the parsed 1000,
    // while the field keeps the text as it was typed.
    ASSERT_TRUE(h.type_into("amount_text", "+1000"));
    ASSERT_TRUE(h.click("⛓ Отправить On-Chain"));
    const auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    const auto* send = sent[0].get_if<NodeCommand::SendOnchain>();
    ASSERT_NE(send, nullptr);
    EXPECT_EQ(send->address, "bcrt1qexample");
    EXPECT_EQ(send->amount_sats, 1000u);
    // Unlike the invoice, the on-chain texts stay after sending, and they also survive the switch
    // to the other tab and its drawing.
    EXPECT_EQ(h.app->send.amount_text, "+1000");
    ASSERT_TRUE(h.click("⚡ Lightning"));
    EXPECT_NE(h.find("invoice_text"), nullptr);
    EXPECT_EQ(h.app->send.address_text, "bcrt1qexample");
}

TEST(ReceivePageFrames, InvoiceRequestAndCopyFeedback) {
    PageHarness h(Screen::Receive, running_snapshot());
    EXPECT_NE(h.find("Ожидание данных..."), nullptr);
    // Blanks around this amount are tolerated, unlike in the channel form, where a leading blank
    // disables the button.
    ASSERT_TRUE(h.type_into("receive_amount", " 2500 "));
    ASSERT_TRUE(h.click("⚡ Создать инвойс"));
    const auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    const auto* create = sent[0].get_if<NodeCommand::CreateInvoice>();
    ASSERT_NE(create, nullptr);
    // The page takes satoshis and the command wants thousandths of them: 2500 * 1000 = 2500000.
    // The expiry was not touched here, so one hour is the form's default.
    EXPECT_EQ(create->amount_msat, 2500000u);
    EXPECT_EQ(create->expiry_secs, 3600u);

    // Hands the page a finished invoice directly, in place of the node's answer to the command
    // above.
    invoice_created(h.app->receive, "lnbcrt25u1pexampleinvoicetextthatislong");
    h.frame();
    // The screen shows the first and last 12 characters of the 39, but the copy button has to put
    // the whole invoice on the clipboard, as checked below.
    EXPECT_NE(h.find("lnbcrt25u1pe...xtthatislong"), nullptr);
    ASSERT_TRUE(h.click("⧉ Копировать"));
    EXPECT_EQ(std::string(ImGui::GetClipboardText()), "lnbcrt25u1pexampleinvoicetextthatislong");
    EXPECT_NE(h.find("✔ Ок!"), nullptr);
    // The copy feedback ends by time alone. While it shows, the app has to ask for another frame
    // itself, or the label would stay until the next input; once it is gone, the app goes back to
    // waiting.
    EXPECT_EQ(h.app->next_frame(), app::NextFrame::AtOnce);  // turns back without input
    for (int i = 0; i < 130; ++i) h.frame();                  // a little over two seconds
    EXPECT_NE(h.find("⧉ Копировать"), nullptr);
    EXPECT_EQ(h.app->next_frame(), app::NextFrame::OnInput);
}

TEST(ReceivePageFrames, OnchainTabShowsTheSnapshotAddress) {
    NodeSnapshot snapshot = running_snapshot();
    PageHarness h(Screen::Receive, snapshot);
    ASSERT_TRUE(h.click("⛓ On-Chain"));
    // The snapshot holds no address yet, so the page shows its waiting text until one arrives.
    EXPECT_NE(h.find("Ожидание данных..."), nullptr);
    ASSERT_TRUE(h.click("↻ Сгенерировать новый"));
    // Reading with at() makes a missing command throw and fail the test instead of reading past
    // the end of an empty list.
    EXPECT_TRUE(h.sent().at(0).holds<NodeCommand::NewAddress>());
    // Writes the address into the app's view of the node, which is where the page takes it from;
    // the click alone sent a request and changed nothing there.
    h.app->node_view.onchain_address = "bcrt1qshortaddress";  // 18 bytes: shown whole
    h.frame();
    EXPECT_NE(h.find("bcrt1qshortaddress"), nullptr);
    EXPECT_EQ(h.app->receive.address_seen, "bcrt1qshortaddress");
}

TEST(HistoryPageFrames, EmptyStatesAndFilter) {
    {
        // This harness sits in a block of its own, so its toolkit context is destroyed before the
        // next one is made.
        PageHarness empty(Screen::History, running_snapshot());
        EXPECT_NE(empty.find("0 всего"), nullptr);
        EXPECT_NE(empty.find("☰"), nullptr);
        EXPECT_NE(empty.find("Транзакций пока нет"), nullptr);
    }

    NodeSnapshot snapshot = running_snapshot();
    snapshot.payments = {ui::testing::payment(K::LightningSent, S::Failed, 1250, "Кофе"),
                         ui::testing::payment(K::LightningReceived, S::Succeeded, 7, "Чай")};
    PageHarness h(Screen::History, snapshot);
    EXPECT_NE(h.find("Кофе"), nullptr);
    EXPECT_NE(h.find("неудачно"), nullptr);
    ASSERT_TRUE(h.click("Только неудачные"));
    EXPECT_NE(h.find("Кофе"), nullptr);
    EXPECT_EQ(h.find("Чай"), nullptr);
    // The search ignores case and would find "Чай", but that payment succeeded and the failed-only
    // switch is still on. Both conditions apply, so no row is left.
    ASSERT_TRUE(h.type_into("history_search", "ЧАЙ"));
    EXPECT_EQ(h.find("Чай"), nullptr);
    EXPECT_EQ(h.find("Кофе"), nullptr);
    EXPECT_EQ(h.find("Транзакций пока нет"), nullptr);  // nothing below the card
    // The counter tells how many payments are stored, not how many match: it stays at 2 with no
    // row shown.
    EXPECT_NE(h.find("2 всего"), nullptr);
}

TEST(HistoryPageFrames, DrawsOnlyTheRowsInView) {
    NodeSnapshot snapshot = running_snapshot();
    for (int i = 0; i < 10000; ++i)
        snapshot.payments.push_back(ui::testing::payment(K::OnchainReceived, S::Succeeded, 5, "row"));
    // The last stored payment is drawn first, so this one must be at the top of the list without
    // scrolling.
    snapshot.payments.back().description = "newest";
    PageHarness h(Screen::History, snapshot);
    EXPECT_NE(h.find("newest"), nullptr);
    EXPECT_NE(h.find("10000 всего"), nullptr);
    // The upper bound fails if rows out of view are submitted too, which would make each frame
    // cost as much as the whole history. The lower bound catches a list that draws next to
    // nothing.
    EXPECT_LT(h.count("row"), 40u);
    EXPECT_GT(h.count("row"), 3u);
}

// Cards side by side of unequal height: the next row starts below the tallest one (the total
// card has one line more than its neighbours), with the 12 points of space between the rows.
TEST(DashboardFrames, TheCounterRowStartsBelowTheTallestBalanceCard) {
    NodeSnapshot snapshot = running_snapshot();
    snapshot.onchain_total_sats = 250'000;
    PageHarness h(Screen::Dashboard, snapshot);
    h.frame();
    // This line is the extra one in the total card: 250,000 sat are 0.0025 bitcoin. Its lower edge
    // therefore marks where the tallest card's content ends.
    const auto* bitcoin_line = h.find("₿ 0.00250000");
    const auto* counter_title = h.find("⚡ Каналы");
    ASSERT_TRUE(bitcoin_line && counter_title);
    const float total_card_bottom = bitcoin_line->max.y + 16;  // the total card's inner margin
    const float counter_card_top = counter_title->min.y - 14;  // a card's inner margin
    // Put together, the title must start at least 16 + 12 + 14 = 42 points below the bitcoin line.
    // A change to either card's inner margin has to be repeated in the two sums above.
    EXPECT_GE(counter_card_top, total_card_bottom + 12);
}

// A list long enough to scroll: every amount and fee ends clear of the scrollbar.
TEST(DashboardFrames, RecentAmountsStayClearOfTheScrollbar) {
    NodeSnapshot snapshot = running_snapshot();
    // Twelve payments are more than the recent list shows, so it is filled to its limit of eight.
    // The last character of the id differs, so no two rows share one.
    for (int i = 0; i < 12; ++i)
        snapshot.payments.push_back(ui::testing::payment(K::LightningSent, S::Succeeded, 180'000, "Билеты",
                                                         std::string(63, '0') + static_cast<char>('a' + i), 2150));
    PageHarness h(Screen::Dashboard, snapshot);
    // The toolkit decides on a scrollbar from the content size measured in an earlier frame, so
    // the layout needs further frames to settle before positions are read.
    h.frame();
    h.frame();
    ImGuiWindow* list = nullptr;
    // The toolkit builds a child window's name from its parent's name and an id, so the list is
    // found by a part of its name rather than by an exact match.
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (std::string_view(w->Name).find("recent_pay_scroll") != std::string_view::npos) list = w;
    ASSERT_NE(list, nullptr);
    // Without a scrollbar the comparison below would prove nothing, so a list that stopped
    // scrolling fails here with a clear message.
    ASSERT_TRUE(list->ScrollbarY) << "the fixture must scroll";
    const float scrollbar_left = list->Pos.x + list->Size.x - list->ScrollbarSizes.x;
    for (const char* text : {"-180,000 sat", "комис. 2150"}) {
        const auto* item = h.find(text);
        ASSERT_NE(item, nullptr) << text;
        // The right edge of the text plus one item spacing must not reach the scrollbar, so
        // touching it is already a failure.
        EXPECT_LE(item->max.x + ImGui::GetStyle().ItemSpacing.x, scrollbar_left) << text;
    }
}

TEST(DashboardFrames, DollarsFollowTheSavedChoice) {
    NodeSnapshot snapshot = running_snapshot();
    snapshot.btc_usd_price = 97123.6;
    snapshot.onchain_total_sats = 100000000;
    snapshot.payments = {ui::testing::payment(K::OnchainReceived, S::Succeeded, 100000000)};
    for (bool show : {true, false}) {
        PageHarness h(Screen::Dashboard, snapshot);
        // The choice is saved after the harness is built because the directory belongs to it. The
        // next frame has to pick up the new value from disk.
        save_usd_choice(h.dir.path(), show);
        h.frame();
        // Two different texts come from one price: the rate itself in whole dollars, and the worth
        // of the payment with cents. The payment is exactly one bitcoin, so its worth is the
        // unrounded price.
        EXPECT_EQ(h.find("$97124") != nullptr, show);
        EXPECT_EQ(h.any_containing("$97123.60"), show);
        // The same app then draws the history, which has to follow the same saved choice.
        h.app->screen = Screen::History;
        h.frame();
        EXPECT_EQ(h.any_containing("$97123.60"), show);
    }
}

TEST(ChannelsPageFrames, OpenFormSendsAndCloses) {
    NodeSnapshot snapshot = running_snapshot();
    snapshot.channels = {ui::testing::channel("02" + std::string(64, 'a'), 100000, 40000, true)};
    PageHarness h(Screen::Channels, snapshot);
    ASSERT_TRUE(h.click("+ Открыть канал"));
    ASSERT_NE(h.find("✕ Отмена"), nullptr);
    ASSERT_TRUE(h.type_into("open_node_id", "02" + std::string(64, 'b')));
    ASSERT_TRUE(h.type_into("open_address", "127.0.0.1:9735"));
    ASSERT_TRUE(h.type_into("open_amount", " 100000"));
    EXPECT_FALSE(h.find("⚡ Открыть канал")->enabled);  // a leading blank is not a number
    ASSERT_TRUE(h.type_into("open_push", ""));  // leave the size field before changing it
    // A focused text field edits the toolkit's own copy of the text, so a value set from outside
    // would not take effect there. The focus was moved to another field first, and after that the
    // string can be replaced directly.
    h.app->channels.amount_text = "+100000";
    h.frame();
    EXPECT_TRUE(h.find("⚡ Открыть канал")->enabled);
    ASSERT_TRUE(h.click("⚡ Открыть канал"));
    const auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    const auto* open = sent[0].get_if<NodeCommand::OpenChannel>();
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->amount_sats, 100000u);
    // The push field was left empty, which is sent as 0 and does not hold back the command.
    EXPECT_EQ(open->push_sats, 0u);
    // Sending also closes the form, so its button is gone from the following frame.
    EXPECT_FALSE(h.app->channels.form_open);
    EXPECT_EQ(h.find("⚡ Открыть канал"), nullptr);

    ASSERT_TRUE(h.click("Принудит."));
    // Reading the sent commands also empties the list: the opening command was taken above, so the
    // forced close stands alone here.
    const auto closed = h.sent();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_TRUE(closed[0].get_if<NodeCommand::CloseChannel>()->force);
}

TEST(ChannelsPageFrames, NodeOffHidesTheFormButKeepsTheCards) {
    NodeSnapshot snapshot;
    snapshot.channels = {ui::testing::channel("02abc", 1000, 0, false, 2, 6)};
    PageHarness h(Screen::Channels, snapshot);
    // The form is marked open on purpose: while the node is off it must stay hidden whatever this
    // flag says.
    h.app->channels.form_open = true;
    h.frame();
    EXPECT_EQ(h.find("+ Открыть канал"), nullptr);
    EXPECT_EQ(h.find("Открыть новый канал"), nullptr);
    EXPECT_NE(h.find("Ожидание"), nullptr);
    EXPECT_NE(h.find("(2/6)"), nullptr);
    EXPECT_NE(h.find("1 ожидание"), nullptr);
    // The cards keep their close buttons with the node off. This one asks for an ordinary close,
    // so force must be false, in contrast to "Принудит.".
    ASSERT_TRUE(h.click("Закрыть"));
    EXPECT_FALSE(h.sent().at(0).get_if<NodeCommand::CloseChannel>()->force);
}

// A channel closing on the chain: its wait and the money on its way back instead of the balances,
// and no close buttons; the open channel beside it keeps its own.
TEST(ChannelsPageFrames, AChannelClosingOnTheChainShowsItsWait) {
    NodeSnapshot snapshot = running_snapshot();
    ChannelRow closing = ui::testing::channel("02" + std::string(64, 'a'), 300000, 0, false);
    closing.closing = ClosingWait{ClosingWait::Kind::TimeLock, 246828, 143};
    closing.claimable_on_close_sats = 246828;
    // The closing channel is alone on the page at first. With a second card present, the checks
    // that the buttons and balances are missing could not tell whose they were.
    snapshot.channels = {closing};
    PageHarness h(Screen::Channels, snapshot);
    EXPECT_NE(h.find("Закрывается"), nullptr);
    // The amount appears twice from two sources: here from the claimable balance, and below inside
    // the sentence built from the wait.
    EXPECT_NE(h.find("246,828 sat"), nullptr);
    EXPECT_NE(h.find("Возврат средств: 246,828 sat, через 143 блока"), nullptr);
    EXPECT_EQ(h.find("Принудит."), nullptr);
    EXPECT_EQ(h.find("Закрыть"), nullptr);
    EXPECT_FALSE(h.any_containing("Исходящий"));

    const std::string open_peer = "02" + std::string(64, 'b');
    h.app->node_view.channels.push_back(ui::testing::channel(open_peer, 100000, 40000, true));
    h.frame();
    ASSERT_TRUE(h.click("Принудит."));
    // One forced-close button is on the page, so the peer in the command proves that it belongs to
    // the open channel and not to the closing one.
    const auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].get_if<NodeCommand::CloseChannel>()->counterparty_node_id, open_peer);
}

TEST(SettingsPageFrames, LoadsChoosesNetworkAndBuildsTheRecord) {
    PageHarness h(Screen::Settings);
    WalletConfig config = WalletConfig::defaults();
    config.listening_port = 9999;
    ASSERT_TRUE(WalletConfig::save(h.dir.path(), config));
    // A fresh form is not loaded, which makes the next frame read the file just saved. Without
    // this the page could go on showing values read before the port was changed.
    h.app->settings = SettingsForm();
    h.frame();
    EXPECT_TRUE(h.app->settings.loaded);
    EXPECT_EQ(h.app->settings.port_text, "9999");
    // The default network is the main one, so the warning is there at first and must go away as
    // soon as another network is chosen, before anything is saved.
    EXPECT_NE(h.find("⚠  Mainnet использует РЕАЛЬНЫЕ биткоины. Дважды проверьте все настройки перед сохранением."),
              nullptr);
    ASSERT_TRUE(h.click("Signet"));
    EXPECT_EQ(h.find("⚠  Mainnet использует РЕАЛЬНЫЕ биткоины. Дважды проверьте все настройки перед сохранением."),
              nullptr);
    ASSERT_TRUE(h.click("💾 Сохранить настройки"));
    // The file is read back from disk, so this checks the written record and not the form. The
    // port was not edited and must come through its text form unchanged, while the choice of
    // Signet leaves rgs_url unset.
    const auto saved = WalletConfig::load(h.dir.path());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->network, Network::Signet);
    EXPECT_EQ(saved->listening_port, 9999);
    EXPECT_FALSE(saved->rgs_url);
}

// An alias the node could not announce is not written: the start would fail on it forever.
TEST(SettingsPageFrames, ALongAliasIsRefusedAndTheFormKept) {
    PageHarness h(Screen::Settings);
    ASSERT_TRUE(WalletConfig::save(h.dir.path(), WalletConfig::defaults()));
    // The form is loaded from the file first; a load after the next line would overwrite the alias
    // put there.
    h.frame();
    h.app->settings.alias_text = "Мой личный кошелёк";
    ASSERT_TRUE(h.click("💾 Сохранить настройки"));
    EXPECT_EQ(WalletConfig::load(h.dir.path())->alias, WalletConfig::defaults().alias);
    ASSERT_FALSE(h.app->toasts.items().empty());
    // The limit counts bytes, not letters: 16 Cyrillic letters take 2 bytes each, and with the 2
    // spaces that makes 34, although the alias has just 18 characters.
    EXPECT_EQ(h.app->toasts.items().back().message,
              "Ошибка сохранения настроек: псевдоним узла длиннее 32 байт UTF-8 (сейчас 34)");
    EXPECT_TRUE(h.app->toasts.items().back().is_error);
    EXPECT_EQ(h.app->settings.alias_text, "Мой личный кошелёк");
}

// Tall enough that the danger card and its confirmation are in view without scrolling.
const ImVec2 TALL(1280, 1600);

// Lays out the three entries a wipe removes, one of them a directory with content, and keep.txt,
// which does not belong to the wallet and must survive.
void make_wallet_files(const fs::path& dir) {
    korvalt::testing::write_text(dir / "seed.json", "{}");
    ASSERT_TRUE(WalletConfig::save(dir, WalletConfig::defaults()));
    fs::create_directories(dir / "node");
    korvalt::testing::write_text(dir / "node" / "store", "x");
    korvalt::testing::write_text(dir / "keep.txt", "k");
}

TEST(SettingsPageFrames, WipeIsRefusedWhileTheNodeRuns) {
    PageHarness h(Screen::Settings, running_snapshot(), TALL);
    make_wallet_files(h.dir.path());
    EXPECT_FALSE(h.find("🗑 Удалить данные кошелька")->enabled);
    // A click on a disabled item reports false, so the refusal is checked twice: by the look of
    // the button and by the click having no effect on the files.
    EXPECT_FALSE(h.click("🗑 Удалить данные кошелька"));
    EXPECT_TRUE(fs::exists(h.dir.path() / "seed.json"));
}

TEST(SettingsPageFrames, CancelledWipeChangesNothing) {
    PageHarness h(Screen::Settings, {}, TALL);
    make_wallet_files(h.dir.path());
    ASSERT_TRUE(h.click("🗑 Удалить данные кошелька"));
    ASSERT_NE(h.find("Удалить навсегда"), nullptr);
    EXPECT_FALSE(h.find("Удалить навсегда")->enabled);
    // The confirmation compares letter case: the same word in small letters does not unlock the
    // button.
    ASSERT_TRUE(h.type_into("wipe_confirm", "удалить"));  // not the word
    EXPECT_FALSE(h.find("Удалить навсегда")->enabled);
    ASSERT_TRUE(h.click("Отмена"));
    EXPECT_EQ(h.find("Удалить навсегда"), nullptr);
    EXPECT_TRUE(fs::exists(h.dir.path() / "seed.json"));
    EXPECT_TRUE(fs::exists(h.dir.path() / "config.json"));
    EXPECT_TRUE(fs::exists(h.dir.path() / "node" / "store"));
    // Cancelling leaves the app in its normal phase as well, so the user stays in the wallet and
    // is not sent to the first-run steps.
    EXPECT_EQ(h.app->phase, app::OnboardingStep::Ready);
}

TEST(SettingsPageFrames, ConfirmedWipeRemovesTheThreeEntriesAndReturnsToWelcome) {
    NodeSnapshot snapshot;
    snapshot.payments = {ui::testing::payment(K::OnchainReceived, S::Succeeded, 5)};
    PageHarness h(Screen::Settings, snapshot, TALL);
    make_wallet_files(h.dir.path());
    // Fills state in several pages, the password and the payments, so that the checks after the
    // wipe show it was really cleared and had not been empty from the start.
    h.app->send.invoice_text = "lnbc1typed";
    h.app->history.search_text = "q";
    h.app->wallet_password = ln::SecureString("secret");
    h.frame();
    ASSERT_TRUE(h.click("🗑 Удалить данные кошелька"));
    EXPECT_TRUE(h.any_containing("seed.json"));
    EXPECT_TRUE(h.any_containing("config.json"));
    EXPECT_TRUE(h.any_containing("node"));
    ASSERT_TRUE(h.type_into("wipe_confirm", "УДАЛИТЬ"));
    ASSERT_TRUE(h.click("Удалить навсегда"));
    EXPECT_FALSE(fs::exists(h.dir.path() / "seed.json"));
    EXPECT_FALSE(fs::exists(h.dir.path() / "config.json"));
    EXPECT_FALSE(fs::exists(h.dir.path() / "node"));
    // The wipe removes entries by name and not the whole directory, so a file of the user's own
    // stays.
    EXPECT_TRUE(fs::exists(h.dir.path() / "keep.txt"));
    EXPECT_EQ(h.app->phase, app::OnboardingStep::Welcome);
    // What was held in memory has to go along with the files, or a wallet created next would start
    // with the old one's texts, password and payments.
    EXPECT_TRUE(h.app->send.invoice_text.empty());
    EXPECT_TRUE(h.app->history.search_text.empty());
    EXPECT_TRUE(h.app->wallet_password.empty());
    EXPECT_TRUE(h.app->node_view.payments.empty());
    // Dropping the loaded mark makes the settings page read the file again the next time it is
    // drawn.
    EXPECT_FALSE(h.app->settings.loaded);
    EXPECT_TRUE(h.sent().empty());
}

// After a failed start (a node store that cannot be opened, say) no node is held, and removing the
// wallet's data is the way out: it is offered there.
TEST(SettingsPageFrames, WipeRunsAfterAFailedStart) {
    PageHarness h(Screen::Settings, snapshot_with(NodeStatus::error("file is not a database")), TALL);
    make_wallet_files(h.dir.path());
    // The hint to stop the node would make no sense here: the status is an error, so there is
    // nothing to stop and the button must be usable at once.
    EXPECT_EQ(h.find("Остановите узел, чтобы удалить данные кошелька."), nullptr);
    ASSERT_TRUE(h.click("🗑 Удалить данные кошелька"));
    ASSERT_TRUE(h.type_into("wipe_confirm", "УДАЛИТЬ"));
    ASSERT_TRUE(h.click("Удалить навсегда"));
    // The node directory is the entry that matters most here, since a damaged store left in place
    // would make the next start fail again.
    EXPECT_FALSE(fs::exists(h.dir.path() / "node"));
    EXPECT_EQ(h.app->phase, app::OnboardingStep::Welcome);
}

TEST(ReceivePageFrames, CreatedInvoiceOpensThePageFromAnyOther) {
    PageHarness h(Screen::Settings, running_snapshot());
    // The invoice arrives as an event from the node, so this covers the app's own handling and not
    // just the page's. The form was not used, and the switch to the receive page comes from the
    // event alone.
    h.send_event(NodeEvent{NodeEvent::InvoiceCreated{"LNBCRT1EXAMPLE"}});
    // Two frames leave room for the event to be taken up in one and the newly opened page to be
    // drawn in the other.
    h.frame();
    h.frame();
    EXPECT_EQ(h.app->screen, Screen::Receive);
    EXPECT_NE(h.find("LNBCRT1EXAMPLE"), nullptr);  // shown as received; the QR encodes lower case
    EXPECT_EQ(h.app->receive.invoice, "LNBCRT1EXAMPLE");
}

// The drawn colours of the texts whose colour carries meaning.
TEST(DashboardFrames, ColoursOfBalancesAndPayments) {
    NodeSnapshot snapshot = running_snapshot();
    // The total shown below is 1000 + 2000 = 3,000. The 5 unconfirmed satoshis are not added to it
    // but get a line of their own.
    snapshot.lightning_spendable_sats = 1000;
    snapshot.onchain_total_sats = 2000;
    snapshot.onchain_unconfirmed_sats = 5;
    snapshot.payments = {ui::testing::payment(K::LightningSent, S::Failed, 1250, "Кофе"),
                         ui::testing::payment(K::OnchainReceived, S::Pending, 77, "Чай")};
    PageHarness h(Screen::Dashboard, snapshot);
    // Icons and amounts are coloured separately: the pending receipt has a gold circle beside a
    // green amount. The description stays in the plain text colour even when its payment failed.
    const struct {
        const char* label;
        Colour colour;
    } cases[] = {
        {"3,000", ACCENT}, {"1,000", GOLD},      {"2,000", BLUE},        {"+ 5 неподтв.", GOLD},
        {"✕", RED},        {"-1,250 sat", RED},  {"◎", GOLD},            {"+77 sat", GREEN},
        {"● Работает", GREEN}, {"Кофе", TEXT_PRIMARY}, {"1 ожид.", TEXT_MUTED},
    };
    for (const auto& c : cases) {
        const ProbeItem* item = h.find(c.label);
        // The fatal check comes before the colour is read, because find gives a null pointer for a
        // label that was not drawn.
        ASSERT_NE(item, nullptr) << c.label;
        EXPECT_EQ(item->colour, c.colour) << c.label;
    }
}

}  // namespace
}  // namespace korvalt::ui
