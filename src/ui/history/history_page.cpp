// The payment history page: every payment, the last stored first, with search and a failed-only
// switch. Only the rows in view are drawn; the filter still looks at every payment.
#include "ui/history/history_page.hpp"

#include "app/app.hpp"
#include "ui/history/history_model.hpp"
#include "ui/pages/page_widgets.hpp"
#include "ui/pages/usd_display.hpp"

namespace korvalt::ui {

namespace {

// Enters both row_height and payment_row, so the second line keeps this height even in rows
// without a badge.
constexpr float BADGE_HEIGHT = 20;

// The controls write straight into the caller's filter before history_page applies it, so a change
// already counts in the same frame. The total is that of all stored payments, not of those that
// match.
void filter_card(HistoryFilter& filter, std::size_t total) {
    card_frame([&] {
        text_field_width(280, "history_search", filter.search_text, "🔍 Поиск по описанию или сумме…");
        same_line(12);
        check_box("Только неудачные", filter.failed_only, 12, TEXT_SECONDARY);
        const std::string count = total_count_text(total);
        align_right(text_width(count, 11.5f));
        text(count, 11.5f, TEXT_MUTED);
    });
}

// Every row has the same height, so the clipper can place rows it does not draw.
float row_height() {
    // Mirrors the vertical steps of payment_row; a change to one needs the same change in the
    // other. With an item spacing of 4 the sum is 17 + 24 + 4 + 13 = 58.
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    const float first_line = 13 + spacing;
    const float second_line = BADGE_HEIGHT + spacing;
    const float divider_height = 4 + 1 + 4 + spacing;
    return first_line + second_line + 4 + divider_height;
}

void payment_row(const HistoryRowView& row, float height) {
    const float top = ImGui::GetCursorPosY();
    // The same starting point as top but in screen coordinates, which the pointer test at the end
    // needs; top is relative to the window and serves the cursor calls.
    const ImVec2 corner = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    text(row.icon, 18, tone_colour(row.icon_tone));
    same_line(6);
    ImGui::BeginGroup();
    text(row.title, 13, TEXT_PRIMARY);
    const float line_top = ImGui::GetCursorPosY();
    // For a badge of 20 and text of 10.5 this is 4.75 - 1 = 3.75 below the top of the line.
    ImGui::SetCursorPosY(line_top + (BADGE_HEIGHT - 10.5f) / 2 - 1);  // level with the badge's text
    text(row.time_text, 10.5f, TEXT_MUTED);
    if (row.fee_text) {
        same_line();
        text("·", 10.5f, TEXT_MUTED);
        same_line();
        text(*row.fee_text, 10.5f, TEXT_MUTED);
    }
    if (row.badge_text) {
        same_line();
        // The texts before it were lowered, and same_line continues at their height; the badge
        // goes back to the top of the line to fit its full height.
        ImGui::SetCursorPosY(line_top);
        status_badge(*row.badge_text, tone_colour(row.badge_tone));
    }
    ImGui::EndGroup();

    const float amount_w = text_width(row.amount_text, 13, Face::Bold);
    const float usd_w = row.usd_text ? text_width(*row.usd_text, 10.5f) : 0;
    // The wider of the two lines sets the column and both end at its right edge: with 90 for the
    // amount and 50 for the dollars, the dollars start 40 further right.
    const float column = std::max(amount_w, usd_w);
    ImGui::SameLine();
    ImGui::SetCursorPosY(top);
    const float avail = ImGui::GetContentRegionAvail().x;
    if (avail > column) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + avail - column);
    ImGui::BeginGroup();
    const float left = ImGui::GetCursorPosX();
    ImGui::SetCursorPosX(left + column - amount_w);
    text(row.amount_text, 13, tone_colour(row.amount_tone), Face::Bold);
    if (row.usd_text) {
        ImGui::SetCursorPosX(left + column - usd_w);
        text(*row.usd_text, 10.5f, TEXT_MUTED);
    }
    ImGui::EndGroup();

    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    // Set from top, not from the last item drawn, so the divider sits at the same depth whether or
    // not the row has a badge or a dollar line.
    ImGui::SetCursorPosY(top + 13 + spacing + BADGE_HEIGHT + spacing);
    space(4);
    divider();
    // Ends the row exactly where the clipper expects the next one; any difference would add up
    // over the list and shift the rows while scrolling.
    ImGui::SetCursorPosY(top + height);
    const ImVec2 row_end(corner.x + width, corner.y + height);
    // The rectangle spans the full row width, gaps included. The window test keeps the tooltip
    // from appearing when another window lies over the list.
    if (row.tooltip && ImGui::IsWindowHovered() && ImGui::IsMouseHoveringRect(corner, row_end)) {
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 32);
        ImGui::TextUnformatted(row.tooltip->c_str());
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }
}

}  // namespace

void history_page(app::App& app) {
    // A reference into the app, so the search text and switch last from frame to frame; this is
    // why the page takes the app without const.
    HistoryFilter& filter = app.history;
    const std::vector<PaymentRow>& payments = app.node_view.payments;
    page_header("История платежей", "Все Lightning и on-chain транзакции");
    filter_card(filter, payments.size());
    space(8);
    if (payments.empty()) {
        space(40);
        // The sign is drawn larger than any baked size; the nearest font is scaled.
        centred_text("☰", 40, TEXT_MUTED);
        space(8);
        centred_text("Транзакций пока нет", 15, TEXT_SECONDARY);
        return;
    }
    const std::vector<const PaymentRow*> shown = matching_payments(payments, filter);
    // Payments exist but none match: the space under the filter card stays blank, unlike the
    // notice for an empty history.
    if (shown.empty()) return;
    const std::optional<double> price = shown_price(app.node_view.btc_usd_price, dollars_wanted(app.data_dir()));
    const float height = row_height();
    ImGuiListClipper clipper;
    // With the height given, the clipper need not measure a first row and can work out the visible
    // range directly.
    clipper.Begin(static_cast<int>(shown.size()), height);
    while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
            ImGui::PushID(i);
            // The texts are built here, inside the visible range, so formatting costs grow with
            // the rows on screen and not with the history.
            payment_row(history_row(*shown[static_cast<std::size_t>(i)], price), height);
            ImGui::PopID();
        }
    }
    clipper.End();
}

}  // namespace korvalt::ui
