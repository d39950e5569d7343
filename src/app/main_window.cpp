// The main window: a fixed sidebar (pages, node state and controls, balances) and the central
// panel that hands its area to the current page and sends the command the page produced.
#include "app/main_window.hpp"

#include "app/app.hpp"
#include "app/panels.hpp"
#include "common/utf8.hpp"
#include "storage/wallet_config.hpp"
#include "ui/channels/channels_page.hpp"
#include "ui/dashboard/dashboard_page.hpp"
#include "ui/history/history_page.hpp"
#include "ui/receive/receive_page.hpp"
#include "ui/send/send_page.hpp"
#include "ui/settings/settings_model.hpp"
#include "ui/settings/settings_page.hpp"
#include "ui/theme/formatters.hpp"
#include "ui/theme/widgets.hpp"

#include <algorithm>
#include <array>

namespace korvalt::app {

using namespace korvalt::ui;

namespace {

constexpr float SIDEBAR_WIDTH = 206;  // a 190-point column and 8-point margins
constexpr float SIDEBAR_BOTTOM_MARGIN = 12;

struct PageRow {
    Screen screen;
    const char* icon;
    const char* label;
};

// The array order is the sidebar order. Each label also seeds the row's ImGui ID and names it for
// the widget probe, so two rows must not share one.
constexpr std::array<PageRow, 6> PAGES = {{
    {Screen::Dashboard, "⊞", "Дашборд"},
    {Screen::Channels, "⚡", "Каналы"},
    {Screen::Send, "↑", "Отправить"},
    {Screen::Receive, "↓", "Получить"},
    {Screen::History, "☰", "История"},
    {Screen::Settings, "⚙", "Настройки"},
}};

bool is(const App& app, NodeStatus::Kind kind) { return app.node_view.status.is(kind); }

Colour to_colour(Rgb rgb) { return Colour{rgb.r, rgb.g, rgb.b}; }

// One page row: a 40-point band that highlights on hover and marks the current page.
bool sidebar_item(const PageRow& row, bool current) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // The position is taken before ItemSize moves the cursor past the row, since the hit box and
    // the drawing both need the row's own top left corner.
    const ImVec2 pos = window->DC.CursorPos;
    const ImVec2 size(ImGui::GetContentRegionAvail().x, 40);
    const ImRect bb(pos, pos + size);
    const ImGuiID id = window->GetID(row.label);
    ImGui::ItemSize(size);
    // ItemAdd returns false for a clipped row, which then cannot be clicked. ItemSize has already
    // run, so the rows below keep their places.
    if (!ImGui::ItemAdd(bb, id)) return false;
    bool hovered = false, held = false;
    const bool clicked = ImGui::ButtonBehavior(bb, id, &hovered, &held);

    ImDrawList* draw = window->DrawList;
    // Hover takes precedence over the current page's tint. The accent bar below is drawn
    // separately, so the current row stays marked even under the mouse.
    if (hovered) {
        draw->AddRectFilled(bb.Min, bb.Max, HOVER_FILL.to_u32(), 8);
    } else if (current) {
        draw->AddRectFilled(bb.Min, bb.Max, ACCENT.with_alpha(30).to_u32(), 8);
    }
    if (current) draw->AddRectFilled(bb.Min, ImVec2(bb.Min.x + 3, bb.Max.y), ACCENT.to_u32(), 2);

    const Colour icon_colour = current ? ACCENT : TEXT_MUTED;
    const Colour label_colour = current ? ACCENT : TEXT_SECONDARY;
    const float middle = bb.Min.y + size.y / 2;
    const std::string icon = display_text(row.icon);
    ImFont* icon_font = font(16, Face::Regular, icon);
    const ImVec2 icon_size = icon_font->CalcTextSizeA(icon_font->FontSize, FLT_MAX, 0, icon.c_str());
    draw->AddText(icon_font, icon_font->FontSize,
                  ImVec2(bb.Min.x + 26 - icon_size.x / 2, middle - icon_size.y / 2), icon_colour.to_u32(),
                  icon.c_str());
    ImFont* label_font = font(13);
    const ImVec2 label_size = label_font->CalcTextSizeA(label_font->FontSize, FLT_MAX, 0, row.label);
    draw->AddText(label_font, label_font->FontSize, ImVec2(bb.Min.x + 46, middle - label_size.y / 2),
                  label_colour.to_u32(), row.label);
    if (WidgetProbe* probe = ui_context().probe)
        probe->record(ProbeItem{ProbeKind::Button, row.label, bb.Min, bb.Max, true, label_colour, label_font});
    return clicked;
}

void status_row(const char* sign, const char* text, Colour colour) {
    const float line = font(11)->FontSize;
    const float y = ImGui::GetCursorPosY();
    // The smaller sign is moved down by half the difference in font size, so sizes 11 and 10 give
    // half a point, which centres it against the text.
    ImGui::SetCursorPosY(y + (line - font(10)->FontSize) / 2);
    label(sign, 10, colour);
    ImGui::SameLine(0, 6);
    // SameLine returns to the height of the shifted sign, so the row's own top is set again before
    // the text is drawn.
    ImGui::SetCursorPosY(y);
    label(text, 11, colour);
}

void node_controls(App& app) {
    // The buttons only queue commands. The controls change when a later snapshot brings a new
    // status, so a click does not switch the row by itself.
    switch (app.node_view.status.kind) {
        case NodeStatus::Kind::Stopped:
            status_row("○", "Остановлен", TEXT_MUTED);
            space(4);
            if (primary_button("▶ Запустить").clicked) app.send_start();
            break;
        case NodeStatus::Kind::Starting:
            status_row("◎", "Запуск…", GOLD);
            break;
        case NodeStatus::Kind::Running: {
            status_row("●", "Работает", GREEN);
            space(4);
            ButtonLook stop;
            stop.text_size = 11.5f;
            stop.text = RED;
            stop.fill = TRANSPARENT;
            stop.stroke_width = 1;
            stop.stroke = RED.with_alpha(80);
            stop.min_size = ImVec2(ImGui::GetContentRegionAvail().x, 26);
            stop.padding = ImVec2(BUTTON_PADDING.x, 0);
            if (button("■ Стоп", stop).clicked) app.send_command(NodeCommand::Stop{});
            space(2);
            ButtonLook sync;
            sync.text_size = 11.5f;
            sync.min_size = ImVec2(ImGui::GetContentRegionAvail().x, 24);
            sync.padding = ImVec2(BUTTON_PADDING.x, 0);
            if (button("↻ Синхр.", sync).clicked) app.send_command(NodeCommand::Sync{});
            break;
        }
        case NodeStatus::Kind::Error: {
            // The text may be Cyrillic, with two bytes to a letter in UTF-8. The cut goes through
            // the UTF-8 helper because a plain byte cut could split a letter.
            const std::string_view cut = utf8::prefix_within(app.node_view.status.error_text, 40);
            label("✕ " + std::string(cut), 10, RED);
            break;
        }
    }
}

// The two balance rows and the closing rule, laid out upwards from the panel's bottom edge.
void footer(const App& app) {
    // Positions are worked out from the bottom up. With a height of 600, a line of 11 and a
    // spacing of 4, bottom is 588, rule_top 583, onchain_top 564 and lightning_top 549. A change
    // to one gap moves everything above it.
    const float bottom = ImGui::GetWindowHeight() - SIDEBAR_BOTTOM_MARGIN;
    const float line = font(11)->FontSize;
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    const float rule_top = bottom - 1 - 4;
    const float onchain_top = rule_top - 4 - spacing - line;
    const float lightning_top = onchain_top - spacing - line;
    const auto row = [&](float top, const char* sign, Colour colour, std::uint64_t sats) {
        ImGui::SetCursorPosY(top);
        label(sign, 11, colour);
        ImGui::SameLine(0, 6);
        label(format_sats(sats) + " sat", 11, TEXT_SECONDARY);
    };
    row(lightning_top, "⚡", GOLD, app.node_view.lightning_spendable_sats);
    row(onchain_top, "⛓", BLUE, app.node_view.onchain_total_sats);
    // This is where the cursor already stands after the on-chain row: onchain_top plus one line
    // and one spacing equals rule_top - 4. Setting it keeps the rule tied to the bottom edge.
    ImGui::SetCursorPosY(rule_top - 4);
    divider();
}

void sidebar(App& app) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    begin_panel("sidebar", ImVec2(0, 0), ImVec2(SIDEBAR_WIDTH, display.y), SIDEBAR_FILL, ImVec2(8, 16));
    {
        // The block limits the centring to the logo, name and badge; the page rows below are laid
        // out without it.
        CentredItems centred;
        label("⚡", 28, ACCENT);
        label("Korvalt Wallet", 13, TEXT_PRIMARY, Face::Bold);
        // Read on every frame, so a network changed in the settings shows without a restart.
        if (auto config = WalletConfig::load(app.data_dir()))
            status_badge(network_label(config->network), to_colour(network_accent(config->network)));
    }
    space(12);
    divider();
    space(6);
    for (const PageRow& row : PAGES) {
        if (sidebar_item(row, app.screen == row.screen)) {
            // The clicked row was already drawn with its old look and changes on the next frame.
            // The central panel is drawn after the sidebar, so it shows the new page in this one.
            app.screen = row.screen;
            // Opening the receive page asks for an address only when none is known and the node is
            // running. The reply comes back as an AddressGenerated event, which fills node_view.
            if (row.screen == Screen::Receive && !app.node_view.onchain_address &&
                is(app, NodeStatus::Kind::Running))
                app.send_command(NodeCommand::NewAddress{});
        }
        space(2);
    }
    space(12);
    divider();
    space(6);
    node_controls(app);
    footer(app);
    end_panel();
}

void send_if_any(App& app, std::optional<NodeCommand> command) {
    if (command) app.send_command(std::move(*command));
}

void scroll_area(const char* id, ImVec2 size, const auto& page) {
    // ImGui requires EndChild whatever BeginChild returns, so the result is ignored. A size of (0,
    // 0) takes all the room left in the panel.
    ImGui::BeginChild(id, size, false);
    page();
    ImGui::EndChild();
}

// A scroll area no taller than its content (as measured on the previous frame), so that what
// follows it sits right below the page rather than at the bottom of the panel.
void shrinking_scroll_area(const char* id, float room_below, const auto& page) {
    // The height is kept in the panel's storage (the child has its own).
    ImGuiStorage* storage = ImGui::GetStateStorage();
    // GetID and the storage both belong to the current window, so they are fetched while that is
    // still the panel, before BeginChild switches to the child.
    const ImGuiID key = ImGui::GetID(id);
    const float available = ImGui::GetContentRegionAvail().y - room_below;
    // On the first frame nothing has been measured yet, so the child takes all the available
    // height and shrinks on the next one.
    const float content = storage->GetFloat(key, available);
    // With 450 points available, content of 300 gives a child of 300, while content of 700 gives
    // 450 and scrolls. The floor of 1 matters because ImGui reads a height of zero or less as a
    // size relative to the room left.
    ImGui::BeginChild(id, ImVec2(0, std::max(1.0f, std::min(content, available))), false);
    page();
    // The lowest edge of anything drawn (a page may move the cursor back up for a second column).
    const ImGuiWindow* child = ImGui::GetCurrentWindow();
    // CursorMaxPos is a screen position that moves with scrolling. Subtracting the child's top and
    // adding the scroll offset gives a height that does not depend on either: 616 - 16 + 100 + 4 =
    // 704. It must be read before EndChild makes the panel current again.
    const float height =
        child->DC.CursorMaxPos.y - child->Pos.y + child->Scroll.y + ImGui::GetStyle().ItemSpacing.y;
    ImGui::EndChild();
    storage->SetFloat(key, height);
}

void save_settings(App& app, const WalletConfig& config) {
    // Either outcome is reported as a toast, and a failed save adds the storage error's headline.
    if (auto saved = WalletConfig::save(app.data_dir(), config); saved) {
        app.push_toast("Настройки сохранены ✔", false);
    } else {
        app.push_toast(std::string(ui::SETTINGS_SAVE_FAILED) + saved.error().headline, true);
    }
}

void central_panel(App& app) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    begin_panel("central", ImVec2(SIDEBAR_WIDTH, 0), ImVec2(display.x - SIDEBAR_WIDTH, display.y),
                CONTENT_FILL, ImVec2(16, 16));
    switch (app.screen) {
        case Screen::Dashboard: {
            // This also holds while the node is starting or in error, so the button is offered in
            // every state but Running.
            const bool offer_start = !is(app, NodeStatus::Kind::Running);
            // Reserves the 10-point gap, 36 points for the button and one item spacing, or 50 with
            // a spacing of 4. Keep it in step with what is drawn under the scroll area, or the
            // button may be pushed out of the panel.
            const float below = offer_start ? 10 + 36 + ImGui::GetStyle().ItemSpacing.y : 0;
            shrinking_scroll_area("dash_scroll", below, [&] { dashboard_page(app); });
            if (offer_start) {
                space(10);
                if (primary_button("▶ Запустить Lightning узел").clicked) app.send_start();
            }
            break;
        }
        case Screen::Channels: {
            // The page fills this from inside the lambda, and the command is sent once the child
            // window is closed. It stays empty on frames where the page asks for nothing.
            std::optional<NodeCommand> command;
            scroll_area("channels_scroll", ImVec2(0, 0), [&] { command = channels_page(app); });
            send_if_any(app, std::move(command));
            break;
        }
        case Screen::Send: {
            std::optional<NodeCommand> command;
            scroll_area("send_scroll", ImVec2(0, 0), [&] { command = send_page(app); });
            send_if_any(app, std::move(command));
            break;
        }
        case Screen::Receive:
            // Unlike the other pages, this one is drawn straight into the panel, with no scroll
            // area around it here.
            send_if_any(app, receive_page(app));
            break;
        case Screen::History:
            scroll_area("history_scroll", ImVec2(0, 0), [&] { history_page(app); });
            break;
        case Screen::Settings: {
            std::optional<WalletConfig> config;
            scroll_area("settings_scroll", ImVec2(0, 0), [&] { config = settings_page(app); });
            // Settings are written only on a frame in which the page hands back a configuration,
            // not on every frame it is shown.
            if (config) save_settings(app, *config);
            break;
        }
    }
    end_panel();
}

}  // namespace

void draw_main_window(App& app) {
    // The sidebar goes first, so a page picked there is the one central_panel draws in the same
    // frame.
    sidebar(app);
    central_panel(app);
}

}  // namespace korvalt::app
