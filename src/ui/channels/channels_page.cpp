// The channels page: list, filter, open and close Lightning channels.
#include "ui/channels/channels_page.hpp"

#include "app/app.hpp"
#include "ui/channels/channels_model.hpp"
#include "ui/dashboard/dashboard_model.hpp"
#include "ui/pages/page_widgets.hpp"
#include "ui/theme/formatters.hpp"

#include <algorithm>
#include <vector>

namespace korvalt::ui {

namespace {

// Shared look of both close buttons, which differ only in how strong the red outline is. The small
// text, padding and zero minimum size keep them low enough for the state row.
ButtonLook close_look(std::uint8_t stroke_alpha) {
    ButtonLook look;
    look.text_size = 11;
    look.text = RED;
    look.fill = TRANSPARENT;
    look.stroke_width = 1;
    look.stroke = RED.with_alpha(stroke_alpha);
    look.rounding = 4;
    look.padding = ImVec2(8, 3);
    look.min_size = ImVec2(0, 0);
    return look;
}

// Heights of the theme's fixed pieces, to centre them on the texts of their row.
constexpr float STATUS_BADGE_HEIGHT = 20;
// Font height plus 2 pixels of padding above and below; a 12-pixel font gives 16.
float copy_button_height() { return font(12)->FontSize + 2 * 2; }
float button_height(const ButtonLook& look) { return font(look.text_size)->FontSize + look.padding.y * 2; }

// Has to follow the button it explains, because it works from that button's response. It draws
// nothing unless the pointer is over it.
void tooltip_on(const Response& response, const char* tip) {
    if (!response.hovered) return;
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(tip);
    ImGui::EndTooltip();
}

// Draws the form straight onto the caller's fields, so typed text survives from frame to frame.
// Returns a command only in the frame in which the enabled button is clicked.
std::optional<NodeCommand> open_form(ChannelsForm& form) {
    text("Открыть новый канал", 15, TEXT_PRIMARY, Face::Bold);
    space(8);
    text("ID узла пира (публичный ключ)", 11.5f, TEXT_SECONDARY);
    ImGui::PushFont(font(MONOSPACE_SIZE, Face::Mono));
    text_field("open_node_id", form.node_id_text, "02abcdef…  (66 hex символов)");
    ImGui::PopFont();
    space(6);
    labelled_field("Адрес пира (хост:порт)", "open_address", form.address_text, "203.0.113.5:9735", 6);
    // Two equal columns with one item gap between them: 412 available and a gap of 12 give 200
    // each.
    const float column = (ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ItemSpacing.x) / 2;
    // Saved before the first column is drawn, since drawing it moves the cursor down.
    const float columns_top = ImGui::GetCursorPosY();
    with_width(column, [&] { labelled_field("Размер канала (sat)", "open_amount", form.amount_text, "100000", 0); });
    same_line();
    // Both columns start level: drop the text offset the line took from the size field.
    ImGui::SetCursorPosY(columns_top);
    ImGui::GetCurrentWindow()->DC.CurrLineTextBaseOffset = 0;
    with_width(column, [&] { labelled_field("Толчок (sat, необяз.)", "open_push", form.push_text, "0", 0); });
    space(6);
    check_box("Публичный канал (виден в сети)", form.announce, 12, TEXT_SECONDARY);
    space(10);
    // The button is drawn after the fields, so its enabled state reflects what was typed in this
    // same frame.
    if (primary_button("⚡ Открыть канал", open_enabled(form)).clicked) return open_clicked(form);
    return std::nullopt;
}

void counters_card(ChannelsForm& form, const ChannelCounts& counts) {
    card_frame([&] {
        // The badges are shorter than the filter field: centre them on it.
        const ImVec2 row = ImGui::GetCursorScreenPos();
        // Half the height difference moves the badges down: a field 30 high gives (30 - 22) / 2 =
        // 4. The lower bound of 0 stops a field shorter than 22 from pulling them above the row.
        ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + std::max(0.0f, (ImGui::GetFrameHeight() - 22) / 2)));
        count_badge(std::to_string(counts.total) + " всего", TEXT_SECONDARY);
        same_line(8);
        count_badge(std::to_string(counts.active) + " активных", GREEN);
        same_line(8);
        count_badge(std::to_string(counts.pending) + " ожидание", GOLD);
        same_line(8);
        // Keeps the x reached after the badges but returns to the row's original top, undoing the
        // centring shift for the taller field.
        ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, row.y));
        text_field_width(180, "channel_filter", form.filter_text, "🔍 Фильтр по ID пира…");
    });
}

// "Закрыть" and "Принудит.", right-aligned on the state row between `top` and `bottom`.
std::optional<NodeCommand> close_buttons(const ChannelRow& channel, float top, float bottom) {
    std::optional<NodeCommand> command;
    const ButtonLook force_look = close_look(60);
    const ButtonLook close = close_look(100);
    // Reserves both buttons and the 4-pixel gap between them. That gap is repeated in the
    // same_line call below, so the two numbers must change together, or the pair no longer ends at
    // the right edge.
    align_right(button_width("Закрыть", close) + 4 + button_width("Принудит.", force_look));
    // Centres on the state text: with top 100, bottom 114 and a button 18 high, the button starts
    // at (100 + 114 - 18) / 2 = 98, 2 pixels beyond the text on either side.
    const float button_top = (top + bottom - button_height(close)) / 2;
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, button_top));
    const Response cooperative = button("Закрыть", close);
    tooltip_on(cooperative, "Кооперативное закрытие");
    // The two buttons differ only in the force flag. The command is returned rather than run here,
    // so drawing never touches the node.
    if (cooperative.clicked) command = close_command(channel, false);
    same_line(4);
    const Response forced = button("Принудит.", force_look);
    tooltip_on(forced, "Принудительное закрытие");
    if (forced.clicked) command = close_command(channel, true);
    return command;
}

void balance_rows(const ChannelRow& channel) {
    space(6);
    // Shows the local share of the capacity; balance_fraction gives 0 for a zero capacity, so the
    // bar never receives a division by zero.
    progress_bar(balance_fraction(channel.local_balance_sats, channel.capacity_sats));
    space(4);
    text("↑ Исходящий: " + format_sats(channel.local_balance_sats) + " sat", 10.5f, GOLD);
    const std::string inbound = "↓ Входящий: " + format_sats(channel.remote_balance_sats) + " sat";
    // The width is measured with the same size, 10.5, that the text is drawn with; otherwise the
    // right edge would not line up.
    align_right(text_width(inbound, 10.5f));
    text(inbound, 10.5f, BLUE);
}

// A channel closing on the chain: what comes back to the wallet and what it waits for.
void closing_rows(const ClosingView& closing) {
    if (closing.returning) {
        space(4);
        text_run({{"Возвращается:", 11, TEXT_MUTED}, {*closing.returning, 12, GOLD, Face::Bold}});
    }
    space(4);
    text(closing.wait, 10.5f, TEXT_SECONDARY);
}

std::optional<NodeCommand> channel_card(const ChannelRow& channel) {
    FrameLook look;
    look.fill = SURFACE;
    look.rounding = 10;
    look.margin_left = look.margin_right = look.margin_top = look.margin_bottom = 12;
    // Only usable channels get the green outline; pending, inactive and other unusable ones share
    // the neutral border.
    look.stroke = channel.is_usable ? GREEN.with_alpha(60) : BORDER;
    // The return type is spelled out because the lambda's result travels through framed back to
    // the page as the clicked command.
    return framed(look, 0, [&]() -> std::optional<NodeCommand> {
        std::optional<NodeCommand> command;
        const ChannelStateView state = channel_state(channel);
        const auto confirmations = confirmations_text(channel);
        std::vector<TextPiece> state_row = {{"●", 12, tone_colour(state.dot_tone)},
                                            {state.text, 11, TEXT_SECONDARY}};
        if (confirmations) state_row.push_back({*confirmations, 10, TEXT_MUTED});
        text_run(state_row);
        // Read straight after the state text, while it is still the last item. The badge drawn
        // next would replace these bounds, and the close buttons are centred on them.
        const float state_top = ImGui::GetItemRectMin().y;
        const float state_bottom = ImGui::GetItemRectMax().y;
        if (channel.is_public) {
            same_line(4);
            centre_on_last_item(STATUS_BADGE_HEIGHT);
            status_badge("публичный", BLUE);
        }
        if (close_buttons_shown(channel)) command = close_buttons(channel, state_top, state_bottom);

        space(6);
        const std::string peer = short_channel_peer(channel.counterparty_node_id);
        text_run({{"Пир:", 11, TEXT_MUTED}, {peer, 10.5f, TEXT_SECONDARY, Face::Mono}});
        same_line();
        centre_on_last_item(copy_button_height());
        // Copies the full id, although the row above displays the shortened one.
        copy_button(channel.counterparty_node_id);
        space(4);
        const std::string capacity = format_sats(channel.capacity_sats) + " sat";
        text_run({{"Ёмкость:", 11, TEXT_MUTED}, {capacity, 12, TEXT_PRIMARY, Face::Bold}});
        // The closing details take the place of the balances, so a card shows one or the other.
        if (const auto closing = closing_view(channel)) {
            closing_rows(*closing);
        } else {
            balance_rows(channel);
        }
        return command;
    });
}

}  // namespace

// Runs once per frame: header and toggle, open form, counters with the filter, then the cards. It
// draws from the node snapshot and changes only the form. At most one command is returned, and a
// later click in the same frame would replace an earlier one.
std::optional<NodeCommand> channels_page(app::App& app) {
    ChannelsForm& form = app.channels;
    const NodeSnapshot& node = app.node_view;
    const bool running = node.status.is(NodeStatus::Kind::Running);
    std::optional<NodeCommand> command;

    const float header_top = ImGui::GetCursorPosY();
    page_header("Каналы");
    // Opening needs a running node, so the toggle and the form are both hidden otherwise.
    // form_open and the texts are left alone, and the form reappears when the node runs again.
    if (running) {
        ButtonLook toggle;
        toggle.text_size = 13;
        const char* label = form.form_open ? "✕ Отмена" : "+ Открыть канал";
        // On the header's line, at the right edge.
        const float after_header = ImGui::GetCursorPosY();
        ImGui::SetCursorPosY(header_top);
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x - button_width(label, toggle));
        // Toggled before the check below, so the form opens or closes in the frame of the click;
        // the label was chosen earlier and follows one frame later.
        if (button(label, toggle).clicked) form.form_open = !form.form_open;
        // The button was drawn back up on the header's line, so continue below whichever of the
        // two reaches lower.
        ImGui::SetCursorPosY(std::max(after_header, ImGui::GetCursorPosY()));
    }
    if (form.form_open && running) {
        // An empty result means no click, and the form stays open. A command closes it, by which
        // time open_clicked has already emptied its texts.
        if (auto opened = card_frame([&] { return open_form(form); })) {
            command = std::move(opened);
            form.form_open = false;
        }
        space(12);
    }

    // Counts cover all channels, not just those passing the filter. The filter field is drawn
    // before the cards, so new text takes effect in the same frame.
    counters_card(form, channel_counts(node.channels));
    space(8);
    if (node.channels.empty()) {
        space(40);
        centred_text("⚡", 40, TEXT_MUTED);
        space(8);
        centred_text("Каналов пока нет", 16, TEXT_SECONDARY);
        space(4);
        centred_text("Откройте канал для использования Lightning платежей", 12, TEXT_MUTED);
        // Must return the command rather than nothing: opening the very first channel happens
        // while this list is still empty.
        return command;
    }
    int index = 0;
    for (const ChannelRow& channel : node.channels) {
        if (!channel_shown(channel, form.filter_text)) continue;
        // Each card repeats the same button labels, and ImGui derives widget identity from the
        // label and the ID stack. Without a separate ID per card, their buttons would collide. The
        // matching PopID must run on every pass, so the filter's continue stays above this line.
        ImGui::PushID(index++);
        if (auto closed = channel_card(channel)) command = std::move(closed);
        ImGui::PopID();
        space(8);
    }
    return command;
}

}  // namespace korvalt::ui
