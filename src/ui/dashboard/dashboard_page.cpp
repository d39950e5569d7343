// The dashboard page: balances, counters, the node's identity, recent payments and liquidity.
#include "ui/dashboard/dashboard_page.hpp"

#include "app/app.hpp"
#include "ui/dashboard/dashboard_model.hpp"
#include "ui/pages/page_text.hpp"
#include "ui/pages/page_widgets.hpp"
#include "ui/pages/usd_display.hpp"
#include "ui/theme/formatters.hpp"

#include <algorithm>
#include <string>

namespace korvalt::ui {

namespace {

// Used twice in card_row, in the column width and between the cards. The two must stay equal, or
// the columns and gaps no longer add up to the page width.
constexpr float COLUMN_GAP = 8;

// The total card's highlighted frame.
constexpr FrameLook TOTAL_LOOK{ACCENT.with_alpha(14), 1, ACCENT.with_alpha(80), 12, 16, 16, 16, 16};

// Lays `count` cards out side by side in equal columns, each at least `min_width` inside.
template <class... Cards>
void card_row(const char* id, float min_width, Cards&&... cards) {
    // The cards are a parameter pack, so their number is fixed at compile time and dividing by it
    // needs no check as long as a call passes at least one card.
    constexpr int count = sizeof...(Cards);
    ImGui::PushID(id);
    const float avail = ImGui::GetContentRegionAvail().x;
    // The gaps come off before the division: three cards in a width of 676 get (676 - 16) / 3 =
    // 220 each.
    const float column = (avail - COLUMN_GAP * (count - 1)) / count;
    int index = 0;
    // The fold below runs this from left to right, so the cards appear in argument order. The
    // index is raised before it serves as ID, which makes the IDs 1, 2, 3 and keeps equal widgets
    // in neighbouring cards apart.
    const auto one = [&](auto&& card) {
        if (index++ > 0) same_line(COLUMN_GAP);
        ImGui::PushID(index);
        // The lower bound wins on a narrow page, and the row then runs past the right edge instead
        // of squeezing its cards. With a min_width of 180 no card is given less than 208, so three
        // of them need 3 * 208 + 16 = 640.
        card(std::max(column, min_width + 28));
        ImGui::PopID();
    };
    (one(cards), ...);
    ImGui::PopID();
}

// Takes the full column width from card_row and passes framed what is left after the look's side
// margins, so the frame and its margins together fill the column.
void card_of_width(float width, const auto& content) {
    framed(CARD_LOOK, width - CARD_LOOK.margin_left - CARD_LOOK.margin_right, content);
}

void total_card(float width, std::uint64_t total, std::optional<double> price) {
    // The same margin arithmetic as card_of_width, written out because the width has to be reduced
    // by the margins of TOTAL_LOOK, not those of CARD_LOOK.
    framed(TOTAL_LOOK, width - TOTAL_LOOK.margin_left - TOTAL_LOOK.margin_right, [&] {
        text("⚡ Общий баланс", 11, TEXT_SECONDARY);
        space(4);
        text(format_sats(total), 22, ACCENT, Face::Bold);
        text("сатоши", 10, TEXT_MUTED);
        text(btc_text(total), 11.5f, TEXT_SECONDARY);
        if (price) text(format_usd(total, *price), 11, TEXT_MUTED);
    });
}

void stat_card(float width, std::string_view title, const std::string& value, const std::string& sub) {
    card_of_width(width, [&] {
        text(title, 10.5f, TEXT_SECONDARY);
        space(3);
        text(value, 13.5f, TEXT_PRIMARY, Face::Bold);
        // An empty sub leaves the third line out, so such a card has one line less than its
        // neighbours in the row.
        if (!sub.empty()) text(sub, 10, TEXT_MUTED);
    });
}

// Draws one label with its value and a copy button at the right edge. The value is only shortened
// for display; the button receives it in full.
void value_row(std::string_view label_text, const std::string& value) {
    text(label_text, 11, TEXT_MUTED);
    const std::string shown = short_value(value);
    // These measurements have to follow copy_button. If they drift apart, copy_w is wrong and the
    // row no longer ends at the right edge.
    ButtonLook copy_look;  // the copy button's measurements (theme's copy_button)
    copy_look.text_size = 12;
    copy_look.padding = ImVec2(4, 2);
    copy_look.min_size = ImVec2(0, 0);
    const float copy_w = button_width("⧉", copy_look);
    // The whole right-hand group is measured before any of it is drawn: shortened text, one item
    // gap and the button.
    align_right(text_width(shown, 10.5f, Face::Mono) + ImGui::GetStyle().ItemSpacing.x + copy_w);
    // Has to follow align_right, whose SameLine call would put the cursor back at the line's own
    // height. The last item is still the label here; for the button below it is the shortened
    // value.
    centre_on_last_item(font(10.5f, Face::Mono)->FontSize);
    text(shown, 10.5f, TEXT_SECONDARY, Face::Mono);
    same_line();
    centre_on_last_item(font(12)->FontSize + copy_look.padding.y * 2);
    copy_button(value);
    space(4);
}

// Rows whose value is absent are left out altogether, so the card's height varies with what the
// node has reported. The price is the already filtered one from dashboard_page, not the snapshot's
// own.
void node_card(const NodeSnapshot& node, const DashboardTotals& totals, std::optional<double> price) {
    text("Информация об узле", 13.5f, TEXT_PRIMARY, Face::Bold);
    space(6);
    divider();
    text("Статус:", 11, TEXT_MUTED);
    const BadgeView badge = status_badge_view(node.status);
    // align_right only places the left edge, so the width given here has to cover all that
    // status_badge draws, not just its text.
    align_right(text_width(badge.text, 11) + 18);
    centre_on_last_item(20);  // the badge's height
    status_badge(badge.text, tone_colour(badge.tone));
    space(4);
    if (node.node_id) value_row("ID узла:", *node.node_id);
    if (node.onchain_address) value_row("Адрес:", *node.onchain_address);
    text("Пиры:", 11, TEXT_MUTED);
    same_line();
    text(std::to_string(totals.connected_peers), 11.5f, TEXT_SECONDARY);
    space(4);
    if (node.last_sync) {
        text("Синхр.:", 11, TEXT_MUTED);
        same_line();
        text(format_utc(*node.last_sync, "%H:%M:%S"), 11, TEXT_SECONDARY);
        space(4);
    }
    if (price) {
        text("Курс BTC:", 11, TEXT_MUTED);
        same_line();
        text(price_text(*price), 11, TEXT_SECONDARY);
    }
}

void recent_row(const RecentPaymentView& row) {
    // Kept because the two-line group moves the cursor before the amount is drawn; the amount then
    // starts again from this height.
    const float top = ImGui::GetCursorPosY();
    text(row.icon, 15, tone_colour(row.icon_tone));
    same_line(4);
    ImGui::BeginGroup();
    text(row.title, 12, TEXT_PRIMARY);
    text(row.time_text, 10, TEXT_MUTED);
    ImGui::EndGroup();
    const float amount_w = text_width(row.amount_text, 12, Face::Bold);
    const float fee_w = row.fee_text ? text_width(*row.fee_text, 9.5f) : 0;
    ImGui::SameLine();
    ImGui::SetCursorPosY(top);
    // Both right-hand lines end at the same edge, that of the wider one. With an amount 70 wide
    // and a fee 40 wide the column is 70, and the fee starts 30 further right than the amount.
    const float column = std::max(amount_w, fee_w);
    // A gap before the list's right edge, where its scrollbar sits once the list scrolls: the
    // bold amount's last glyphs would otherwise run under it.
    const float avail = ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ItemSpacing.x;
    // Without enough room the cursor stays where it is, so the amount follows the title instead of
    // being moved back over it.
    if (avail > column) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + avail - column);
    // The group makes the fee line start under the amount instead of at the window's left edge,
    // and left is read inside it as the base for both offsets.
    ImGui::BeginGroup();
    const float left = ImGui::GetCursorPosX();
    ImGui::SetCursorPosX(left + column - amount_w);
    text(row.amount_text, 12, tone_colour(row.amount_tone), Face::Bold);
    if (row.fee_text) {
        ImGui::SetCursorPosX(left + column - fee_w);
        text(*row.fee_text, 9.5f, TEXT_MUTED);
    }
    ImGui::EndGroup();
}

void recent_card(const std::vector<PaymentRow>& payments) {
    text("Последние транзакции", 13.5f, TEXT_PRIMARY, Face::Bold);
    space(6);
    divider();
    // Tested on the stored payments before the scroll area is opened, so an empty list shows the
    // note alone.
    if (payments.empty()) {
        space(16);
        centred_text("Транзакций пока нет", 12, TEXT_MUTED);
        return;
    }
    bounded_scroll_area("recent_pay_scroll", 200, [&] {
        int index = 0;
        for (const RecentPaymentView& row : recent_payments(payments)) {
            // The position in the list is the ID, so two payments with equal texts still have
            // separate widget IDs.
            ImGui::PushID(index++);
            recent_row(row);
            divider();
            ImGui::PopID();
        }
    });
}

// The sums in the heading come from the totals and the rows from the channels themselves; both
// stem from the same snapshot. The caller leaves the card out when there are no channels, so there
// is no text for that case.
void liquidity_card(const NodeSnapshot& node, const DashboardTotals& totals) {
    text("Ликвидность каналов", 13.5f, TEXT_PRIMARY, Face::Bold);
    space(6);
    text("Всего:", 11.5f, TEXT_SECONDARY);
    same_line();
    text(format_sats(totals.capacity_sats) + " sat", 11.5f, TEXT_PRIMARY, Face::Bold);
    same_line(8);
    text("↑ " + format_sats(totals.outbound_sats) + " sat", 11, GOLD);
    same_line(8);
    text("↓ " + format_sats(totals.inbound_sats) + " sat", 11, BLUE);
    space(8);
    int index = 0;
    for (const ChannelRow& channel : node.channels) {
        // Numbered by position because several channels may lead to the same peer.
        ImGui::PushID(index++);
        const LiquidityView view = liquidity_view(channel);
        text(view.peer, 10.5f, TEXT_MUTED, Face::Mono);
        progress_bar(view.fraction);
        text(view.outbound, 10, GOLD);
        align_right(text_width(view.inbound, 10));
        text(view.inbound, 10, BLUE);
        space(4);
        ImGui::PopID();
    }
}

}  // namespace

void dashboard_page(const app::App& app) {
    const NodeSnapshot& node = app.node_view;
    // Computed once per frame and handed to the cards, so all of them show figures from one
    // calculation.
    const DashboardTotals totals = dashboard_totals(node);
    // Every dollar line on the page, and the rate row in node_card, depends on this one optional;
    // when it is empty they all disappear together.
    const std::optional<double> price = shown_price(node.btc_usd_price, dollars_wanted(app.data_dir()));

    page_header("Дашборд", "Обзор кошелька");

    card_row(
        "balance_grid", 180, [&](float w) { total_card(w, totals.total_sats, price); },
        [&](float w) {
            card_of_width(w, [&] {
                text("⚡ Lightning", 11, TEXT_SECONDARY);
                space(4);
                text(format_sats(node.lightning_spendable_sats), 22, GOLD, Face::Bold);
                text("доступно sat", 10, TEXT_MUTED);
                if (totals.reserve_sats) text("+ " + format_sats(*totals.reserve_sats) + " резерв", 10, TEXT_MUTED);
                if (price) text(format_usd(node.lightning_spendable_sats, *price), 11, TEXT_MUTED);
            });
        },
        [&](float w) {
            card_of_width(w, [&] {
                text("⛓ Сеть", 11, TEXT_SECONDARY);
                space(4);
                text(format_sats(node.onchain_total_sats), 22, BLUE, Face::Bold);
                text("подтверждено sat", 10, TEXT_MUTED);
                if (node.onchain_unconfirmed_sats != 0)
                    text("+ " + format_sats(node.onchain_unconfirmed_sats) + " неподтв.", 10, GOLD);
                if (price) text(format_usd(node.onchain_total_sats, *price), 11, TEXT_MUTED);
            });
        });
    space(12);

    // Four columns with at least 120 + 28 = 148 each, so below 4 * 148 + 24 = 616 this row keeps
    // its card width and runs over.
    card_row(
        "stats_grid", 120,
        [&](float w) {
            stat_card(w, "⚡ Каналы", std::to_string(totals.channel_count),
                      std::to_string(totals.active_channels) + " активных");
        },
        [&](float w) { stat_card(w, "↑ Отправлено", format_sats(totals.sent_sats) + " sat", ""); },
        [&](float w) { stat_card(w, "↓ Получено", format_sats(totals.received_sats) + " sat", ""); },
        [&](float w) {
            stat_card(w, "📋 Платежи", std::to_string(totals.payment_count),
                      std::to_string(totals.pending_payments) + " ожид.");
        });
    space(12);

    // Measured anew each frame, so resizing the window switches the layout at once. A width of
    // exactly 600 still stacks the cards.
    if (info_side_by_side(ImGui::GetContentRegionAvail().x)) {
        // A minimum of 0 is enough here: above 600 each column is wider than (600 - 8) / 2 = 296,
        // so the lower bound of 28 never applies.
        card_row(
            "info_grid", 0, [&](float w) { card_of_width(w, [&] { node_card(node, totals, price); }); },
            [&](float w) { card_of_width(w, [&] { recent_card(node.payments); }); });
    } else {
        card_frame([&] { node_card(node, totals, price); });
        space(8);
        card_frame([&] { recent_card(node.payments); });
    }

    if (!node.channels.empty()) {
        space(12);
        card_frame([&] { liquidity_card(node, totals); });
    }
}

}  // namespace korvalt::ui
