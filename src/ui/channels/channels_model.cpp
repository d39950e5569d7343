/*
 * Holds the decisions behind the channels page without drawing anything: how a channel row reads
 * as state, counters and closing details, and how form texts become node commands. The functions
 * work on the rows and form passed in and keep no state of their own. Only open_clicked changes
 * its argument, emptying the form once the command has been built.
 */
#include "ui/channels/channels_model.hpp"

#include "ui/channels/closing_text.hpp"
#include "ui/pages/page_text.hpp"
#include "ui/theme/formatters.hpp"

namespace korvalt::ui {

namespace {

// Mirrors the conditions that lead channel_state to "Ожидание", so the pending counter agrees with
// the cards. Change the two together.
bool is_pending(const ChannelRow& channel) {
    return !channel.closing && !channel.is_usable && channel.confirmations < channel.confirmations_required;
}

}  // namespace

ChannelStateView channel_state(const ChannelRow& channel) {
    // The order sets the priority: a closing channel reads as closing even if it is still marked
    // usable, and a usable one reads as active even at 1 of 6 confirmations.
    if (channel.closing) return {"Закрывается", Tone::Red};
    if (channel.is_usable) return {"Активен", Tone::Green};
    if (channel.confirmations < channel.confirmations_required) return {"Ожидание", Tone::Gold};
    return {"Неактивен", Tone::TextMuted};
}

std::optional<std::string> confirmations_text(const ChannelRow& channel) {
    if (channel.closing || channel.confirmations >= channel.confirmations_required) return std::nullopt;
    std::string out = "(";
    out += std::to_string(channel.confirmations);
    out += '/';
    out += std::to_string(channel.confirmations_required);
    out += ')';
    return out;
}

bool close_buttons_shown(const ChannelRow& channel) { return !channel.closing; }

std::optional<ClosingView> closing_view(const ChannelRow& channel) {
    if (!channel.closing) return std::nullopt;
    ClosingView view;
    const std::uint64_t returning = channel.claimable_on_close_sats;
    // Zero leaves the field empty, so the card omits the whole line instead of showing "0 sat".
    if (returning > 0) view.returning = format_sats(returning) + " sat";
    view.wait = closing_wait_text(*channel.closing);
    return view;
}

ChannelCounts channel_counts(const std::vector<ChannelRow>& channels) {
    ChannelCounts counts;
    counts.total = channels.size();
    for (const ChannelRow& channel : channels) {
        if (channel.is_usable) ++counts.active;
        if (is_pending(channel)) ++counts.pending;
    }
    return counts;
}

bool channel_shown(const ChannelRow& channel, std::string_view filter_text) {
    if (filter_text.empty()) return true;
    // An empty filter has already matched. Otherwise the text may occur anywhere in the id, not
    // just at its start.
    return to_lower(channel.counterparty_node_id).find(to_lower(filter_text)) != std::string::npos;
}

bool open_enabled(const ChannelsForm& form) {
    return !form.node_id_text.empty() && !form.address_text.empty() && parse_amount(form.amount_text).has_value();
}

std::optional<NodeCommand> open_clicked(ChannelsForm& form) {
    if (!open_enabled(form)) return std::nullopt;
    // open_enabled has just confirmed that the amount parses, which is what allows the
    // dereference. A push text that does not parse, including an empty one, counts as 0. The
    // command takes its own copies of the texts, so it must be built before the fields are
    // cleared.
    NodeCommand command{NodeCommand::OpenChannel{std::string(trim(form.node_id_text)),
                                                 std::string(trim(form.address_text)), *parse_amount(form.amount_text),
                                                 parse_amount(form.push_text).value_or(0), form.announce}};
    form.node_id_text.clear();
    form.address_text.clear();
    form.amount_text.clear();
    form.push_text.clear();
    return command;
}

NodeCommand close_command(const ChannelRow& channel, bool force) {
    return NodeCommand{NodeCommand::CloseChannel{channel.channel_id, channel.counterparty_node_id, force}};
}

std::string short_channel_peer(std::string_view node_id) { return shorten_middle(node_id, 20, 10, 6, "…"); }

}  // namespace korvalt::ui
