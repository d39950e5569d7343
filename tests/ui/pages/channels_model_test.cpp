// Channel states and counters, the peer filter, the open form and the close commands.
#include "ui/channels/channels_model.hpp"
#include "ui/channels/closing_text.hpp"

#include "ui/pages/payment_fixtures.hpp"

#include <gtest/gtest.h>

namespace korvalt::ui {
namespace {

using testing::channel;

// The state is chosen by precedence: a usable channel is active even at 1 of 3 confirmations, and
// the numbers make a channel pending when it is not usable. A row that is neither usable nor
// waiting for confirmations falls through to inactive.
TEST(ChannelsModel, StatesAndCounters) {
    const std::vector<ChannelRow> channels = {
        channel("02aa", 100, 50, true),          // active
        channel("02bb", 100, 50, false, 2, 6),   // pending
        channel("02cc", 100, 50, true, 1, 3),    // usable with few confirmations: active, not pending
        channel("02dd", 100, 50, false),         // inactive
    };
    EXPECT_EQ(channel_state(channels[0]).text, "Активен");
    EXPECT_EQ(channel_state(channels[0]).dot_tone, Tone::Green);
    EXPECT_EQ(channel_state(channels[1]).text, "Ожидание");
    EXPECT_EQ(channel_state(channels[1]).dot_tone, Tone::Gold);
    EXPECT_EQ(confirmations_text(channels[1]), "(2/6)");
    EXPECT_EQ(channel_state(channels[2]).text, "Активен");
    EXPECT_EQ(confirmations_text(channels[2]), "(1/3)");
    EXPECT_EQ(channel_state(channels[3]).text, "Неактивен");
    EXPECT_EQ(channel_state(channels[3]).dot_tone, Tone::TextMuted);
    // The fixture call for this row names no confirmation numbers, so the optional text stays
    // empty instead of reading like "(0/0)".
    EXPECT_FALSE(confirmations_text(channels[3]));

    // The counters need not add up to the total: 2 active and 1 pending leave the inactive row,
    // which is counted in the total alone.
    const ChannelCounts counts = channel_counts(channels);
    EXPECT_EQ(counts.total, 4u);
    EXPECT_EQ(counts.active, 2u);
    EXPECT_EQ(counts.pending, 1u);
}

TEST(ChannelsModel, FilterIgnoresCase) {
    const ChannelRow row = channel("02abcdef0123", 1, 0, true);
    // An empty query hides nothing, so the page shows all rows until something is typed.
    EXPECT_TRUE(channel_shown(row, ""));
    EXPECT_TRUE(channel_shown(row, "ABCDEF"));
    // The query may match in the middle of the id: 02ab, then cdef01, then 23.
    EXPECT_TRUE(channel_shown(row, "cdef01"));
    EXPECT_FALSE(channel_shown(row, "abcx"));
    // The query is not trimmed. "abc" is part of the id, but the leading blank makes this a
    // different string that does not occur in it.
    EXPECT_FALSE(channel_shown(row, " abc"));
}

TEST(ChannelsModel, OpenButtonEnabling) {
    // The amount must parse as a whole: a leading plus is accepted, while a leading blank or a
    // grouping comma disables the button. All three fields have to be filled.
    const struct {
        const char* node_id;
        const char* address;
        const char* amount;
        bool enabled;
    } cases[] = {
        {"02ab", "1.2.3.4:9735", "100000", true},   {"02ab", "1.2.3.4:9735", " 100000", false},
        {"02ab", "1.2.3.4:9735", "+100000", true},  {"", "1.2.3.4:9735", "100000", false},
        {"02ab", "", "100000", false},              {"02ab", "h:1", "", false},
        {"   ", "h:1", "1", true},                  // emptiness is judged before trimming
        {"02ab", "h:1", "1,000", false},
    };
    for (const auto& c : cases) {
        ChannelsForm form;
        form.node_id_text = c.node_id;
        form.address_text = c.address;
        form.amount_text = c.amount;
        // The order of these two checks matters. A successful open_clicked empties the form's
        // texts, so open_enabled has to look at the form first; asked afterwards, it would judge
        // empty fields.
        EXPECT_EQ(open_enabled(form), c.enabled) << c.node_id << '|' << c.address << '|' << c.amount;
        EXPECT_EQ(open_clicked(form).has_value(), c.enabled);
    }
}

TEST(ChannelsModel, OpenCommandAndPushParsing) {
    // The amount to push is optional, so text that does not parse does not block the command:
    // "abc" and " 5" are sent as 0, while "+7" is read as 7.
    const struct {
        const char* push;
        std::uint64_t sent;
    } cases[] = {{"", 0}, {"5000", 5000}, {"+7", 7}, {"abc", 0}, {" 5", 0}};
    for (const auto& c : cases) {
        ChannelsForm form;
        // Blanks and line ends around the node id and the address are cut off when the command is
        // built, so pasted text with a trailing newline still gives a usable value.
        form.node_id_text = " 02ab ";
        form.address_text = " host:9735\n";
        form.amount_text = "100000";
        form.push_text = c.push;
        form.announce = true;
        form.form_open = true;
        const auto command = open_clicked(form);
        // The fatal check guards the dereference below: open_clicked returns an empty optional
        // when the form cannot be sent.
        ASSERT_TRUE(command);
        const auto* open = command->get_if<NodeCommand::OpenChannel>();
        ASSERT_NE(open, nullptr);
        EXPECT_EQ(open->node_id, "02ab");
        EXPECT_EQ(open->address, "host:9735");
        EXPECT_EQ(open->amount_sats, 100000u);
        EXPECT_EQ(open->push_sats, c.sent) << c.push;
        EXPECT_TRUE(open->announce);
        // A successful click clears the four texts, so a second click on the same form finds empty
        // fields and sends nothing.
        EXPECT_TRUE(form.node_id_text.empty() && form.address_text.empty() && form.amount_text.empty() &&
                    form.push_text.empty());
        EXPECT_TRUE(form.announce);  // the flag keeps its value
    }
    ChannelsForm blanks;
    blanks.node_id_text = "   ";
    blanks.address_text = "h:1";
    blanks.amount_text = "1";
    EXPECT_EQ(open_clicked(blanks)->get_if<NodeCommand::OpenChannel>()->node_id, "");
}

TEST(ChannelsModel, CloseCommands) {
    ChannelRow row = channel("02peer", 1, 0, true);
    // The id is set by hand because the fixture's first argument is the peer, and a close command
    // has to carry both.
    row.channel_id = "0123456789abcdef0123456789abcdef";
    for (bool force : {false, true}) {
        const NodeCommand command = close_command(row, force);
        const auto* close = command.get_if<NodeCommand::CloseChannel>();
        ASSERT_NE(close, nullptr);
        EXPECT_EQ(close->channel_id, row.channel_id);
        EXPECT_EQ(close->counterparty_node_id, "02peer");
        EXPECT_EQ(close->force, force);
    }
    // The key has 66 characters, of which the first 10 and the last 6 are kept around the
    // ellipsis.
    EXPECT_EQ(short_channel_peer("02" + std::string(64, 'e')), "02eeeeeeee…eeeeee");
}

// A channel closing on the chain is neither active nor pending, whatever its funding's
// confirmations, shows no "(n/m)" and offers no close buttons.
TEST(ChannelsModel, ClosingOnTheChain) {
    // Not usable and at 1 of 3 confirmations, this row would be pending by its funding alone. The
    // closing wait set below takes precedence over that.
    ChannelRow closing = channel("02aa", 300'000, 0, false, 1, 3);
    // The wait holds its kind, an amount in satoshis and a number of blocks, in that order. The
    // wording further down shows the last two as "246,828 sat" and "143 блока".
    closing.closing = ClosingWait{ClosingWait::Kind::TimeLock, 246'828, 143};
    closing.claimable_on_close_sats = 246'828;
    EXPECT_EQ(channel_state(closing).text, "Закрывается");
    EXPECT_EQ(channel_state(closing).dot_tone, Tone::Red);
    EXPECT_FALSE(confirmations_text(closing));
    EXPECT_FALSE(close_buttons_shown(closing));
    // A closing channel adds to the total and to neither of the other counters, so the open one
    // beside it accounts for the single active channel.
    const ChannelCounts counts = channel_counts({closing, channel("02bb", 100, 50, true)});
    EXPECT_EQ(counts.total, 2u);
    EXPECT_EQ(counts.active, 1u);
    EXPECT_EQ(counts.pending, 0u);

    const auto view = closing_view(closing);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->returning, "246,828 sat");
    EXPECT_EQ(view->wait, "Возврат средств: 246,828 sat, через 143 блока");

    // The same channel later in its closing: it still has a view, but a claimable amount of 0
    // leaves the returning text unset rather than showing "0 sat".
    ChannelRow swept = closing;
    swept.closing = ClosingWait{ClosingWait::Kind::Confirmations, 0, 5};
    swept.claimable_on_close_sats = 0;
    EXPECT_EQ(closing_view(swept)->returning, std::nullopt);  // nothing left on its way

    const ChannelRow open = channel("02cc", 100, 50, true);
    EXPECT_TRUE(close_buttons_shown(open));
    EXPECT_FALSE(closing_view(open));
}

TEST(ChannelsModel, ClosingWaitTexts) {
    using Kind = ClosingWait::Kind;
    // Trailing fields left out of a wait keep their defaults, since some kinds have no amount or
    // count to show. A count of confirmations sits in the third field, so the amount before it is
    // written as 0. The counts 1, 21, 111 and 143 also exercise the Russian word endings.
    const struct {
        ClosingWait wait;
        const char* text;
    } cases[] = {
        {{Kind::CommitmentUnconfirmed}, "Транзакция принудительного закрытия ждёт подтверждения"},
        {{Kind::CloseUnconfirmed}, "Транзакция закрытия ждёт подтверждения"},
        {{Kind::ClaimConfirming, 1'234'567}, "Возврат 1,234,567 sat ждёт подтверждения"},
        {{Kind::TimeLock, 246'828, 143}, "Возврат средств: 246,828 sat, через 143 блока"},
        {{Kind::TimeLock, 246'828, 1}, "Возврат средств: 246,828 sat, через 1 блок"},
        {{Kind::TimeLock, 500, 111}, "Возврат средств: 500 sat, через 111 блоков"},
        {{Kind::HtlcExpiry, 7'000, 21}, "HTLC на 7,000 sat вернётся через 21 блок"},
        {{Kind::HtlcPreimage, 4'000}, "HTLC на 4,000 sat ждёт прообраза или истечения срока"},
        {{Kind::ReadyToTake, 5'000}, "Возврат средств: 5,000 sat, готовится"},
        {{Kind::Confirmations, 0, 6}, "Ещё 6 подтверждений до завершения"},
        {{Kind::Confirmations, 0, 2}, "Ещё 2 подтверждения до завершения"},
        {{Kind::Confirmations, 0, 1}, "Ещё 1 подтверждение до завершения"},
        {{Kind::Done}, "Средства возвращены"},
        {{Kind::CloseInMempool}, "Транзакция закрытия в мемпуле, ждёт блока"},
    };
    for (const auto& c : cases) EXPECT_EQ(closing_wait_text(c.wait), c.text);
}

// Every wait the node can report has its own Russian words: none falls through to the text kept
// for a value out of range.
TEST(ChannelsModel, EveryClosingWaitOfTheNodeIsWorded) {
    const std::string fallback = closing_wait_text({static_cast<ClosingWait::Kind>(0xff)});
    // The loop runs over the enumeration's numeric values from 0 to LAST_KIND, so a new kind is
    // covered without touching this test as long as LAST_KIND moves with it. Without wording of
    // its own, such a kind would return the fallback and fail here.
    for (int k = 0; k <= static_cast<int>(ClosingWait::LAST_KIND); ++k) {
        const std::string text = closing_wait_text({static_cast<ClosingWait::Kind>(k), 1'000, 3});
        EXPECT_NE(text, fallback) << "kind " << k;
    }
}

TEST(ChannelsModel, RussianPlurals) {
    // The last digit picks the form, 1 giving "one" and 2 to 4 giving "few", unless the last two
    // digits are 11 to 14, which give "many". So 112 ends in 12 and is "many", while 143 ends in
    // 43 and is "few".
    const struct {
        std::uint64_t count;
        const char* form;
    } cases[] = {{0, "many"},   {1, "one"},    {2, "few"},   {4, "few"},   {5, "many"},   {11, "many"},
                 {12, "many"},  {14, "many"},  {21, "one"},  {22, "few"},  {100, "many"}, {101, "one"},
                 {111, "many"}, {112, "many"}, {143, "few"}, {1001, "one"}};
    for (const auto& c : cases) EXPECT_EQ(russian_plural(c.count, "one", "few", "many"), c.form) << c.count;
}

}  // namespace
}  // namespace korvalt::ui
