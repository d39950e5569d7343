// The channels page's form and logic: channel states and counters, the peer filter, the open
// form's enabling and command, and the close commands.
#pragma once

#include "node_manager/protocol.hpp"
#include "ui/pages/tone.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalt::ui {

struct ChannelsForm {
    std::string node_id_text;
    std::string address_text;
    std::string amount_text;
    std::string push_text;
    std::string filter_text;
    bool announce = false;
    bool form_open = false;
};

struct ChannelStateView {
    std::string_view text;
    Tone dot_tone;
};

//! "Закрывается" (closing on the chain), "Активен" (usable), "Ожидание" (short of confirmations)
//! or "Неактивен".
ChannelStateView channel_state(const ChannelRow& channel);

//! "(2/6)" while a channel has fewer confirmations than it needs (not once it closes on the chain).
std::optional<std::string> confirmations_text(const ChannelRow& channel);

//! A channel already closing on the chain cannot be closed again: its card has no close buttons.
bool close_buttons_shown(const ChannelRow& channel);

//! What a card closing on the chain shows instead of its balances.
struct ClosingView {
    std::optional<std::string> returning;  // "246,828 sat" on its way back; absent when nothing is
    std::string wait;                      // what the close waits for, with the blocks left
};

//! Present while the channel closes on the chain.
std::optional<ClosingView> closing_view(const ChannelRow& channel);

struct ChannelCounts {
    std::size_t total = 0;
    std::size_t active = 0;
    std::size_t pending = 0;
};

ChannelCounts channel_counts(const std::vector<ChannelRow>& channels);

//! Whether a channel passes the peer filter (case-insensitive, Unicode lower-casing).
bool channel_shown(const ChannelRow& channel, std::string_view filter_text);

//! The open button is enabled with a peer id, a peer address and a size that parses (emptiness
//! judged on the texts as typed).
bool open_enabled(const ChannelsForm& form);

//! "⚡ Открыть канал": `OpenChannel` from the form, which then empties its four texts (the
//! announce flag stays). Nothing while the button is disabled.
std::optional<NodeCommand> open_clicked(ChannelsForm& form);

//! "Закрыть" (cooperative) or "Принудит." (force).
NodeCommand close_command(const ChannelRow& channel, bool force);

//! The peer id on a channel card: longer than 20 bytes becomes 10 bytes, "…", 6 bytes.
std::string short_channel_peer(std::string_view node_id);

}  // namespace korvalt::ui
