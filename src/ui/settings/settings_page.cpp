// The settings page: network, node servers and display options, and removing the wallet's data.
#include "ui/settings/settings_page.hpp"

#include "app/app.hpp"
#include "ui/pages/page_widgets.hpp"
#include "ui/settings/forget_wallet.hpp"
#include "ui/settings/settings_model.hpp"
#include "ui/settings/wallet_wipe.hpp"

namespace korvalt::ui {

namespace {

constexpr FrameLook WARNING_LOOK{ACCENT.with_alpha(18), 1, ACCENT.with_alpha(80), 8, 12, 12, 12, 12};

Colour to_colour(Rgb rgb) { return Colour{rgb.r, rgb.g, rgb.b, 255}; }

void network_card(SettingsForm& form) {
    card_frame([&] {
        text("Сеть", 14, TEXT_PRIMARY, Face::Bold);
        space(8);
        bool first = true;
        for (Network network : ALL_NETWORKS) {
            // Before every button but the first, so the buttons share one row.
            if (!first) same_line(4);
            first = false;
            // Read before the click below is handled, so a newly chosen network is highlighted
            // from the next frame.
            const bool selected = form.network == network;
            const Colour accent = to_colour(network_accent(network));
            ButtonLook look;
            look.text_size = 12;
            look.rounding = 6;
            look.stroke_width = 1;
            look.text = selected ? accent : TEXT_MUTED;
            look.stroke = selected ? accent : BORDER;
            look.fill = selected ? accent.with_alpha(25) : HOVER_FILL;
            if (button(network_label(network), look).clicked) choose_network(form, network);
        }
    });
}

// The confirmation under "🗑 Удалить данные кошелька": says what goes, and acts only on the
// typed word while the node is stopped.
void wipe_confirmation(app::App& app, SettingsForm& form, bool allowed) {
    space(10);
    wrapped_text("Из папки данных «" + app.data_dir().string() + "» будут безвозвратно удалены:", 12, TEXT_PRIMARY);
    text("• seed.json — зашифрованная сид-фраза", 11.5f, TEXT_SECONDARY);
    text("• config.json — настройки", 11.5f, TEXT_SECONDARY);
    text("• node — данные Lightning узла: каналы и on-chain кошелёк", 11.5f, TEXT_SECONDARY);
    wrapped_text("Средства можно будет вернуть только по сид-фразе; средства в открытых каналах могут быть потеряны.",
                 11.5f, RED);
    space(6);
    labelled_field("Введите УДАЛИТЬ для подтверждения", "wipe_confirm", form.wipe.typed, "УДАЛИТЬ", 8);
    ButtonLook confirm;
    confirm.text_size = 13;
    confirm.text = WHITE;
    confirm.fill = RED;
    confirm.rounding = 8;
    confirm.min_size = ImVec2(0, 34);
    // The comparison is exact: "удалить" in small letters or a trailing space does not match, and
    // the button stays disabled.
    const bool ready = allowed && wipe_confirmed_text(form.wipe);
    const bool confirmed = button("Удалить навсегда", confirm, ready).clicked;
    same_line(8);
    // A fresh `WipeConfirm` closes the step and drops the typed word together.
    if (secondary_button("Отмена").clicked) form.wipe = WipeConfirm();
    // Both buttons are drawn before this return; `ready` is tested again so that the deletion
    // never rests on the button's answer alone.
    if (!confirmed || !ready) return;
    // On failure the step stays open with its word, so the user can try again, and the forms and
    // node data are left alone.
    if (auto removed = wipe_wallet_data(app.data_dir()); !removed) {
        app.push_toast(removed.error().headline, true);
        return;
    }
    // Only after the files are gone. It assigns a new `SettingsForm` to `app.settings`, the object
    // `form` refers to, so the reference stays valid and the confirmation closes.
    forget_wallet(app);
}

void danger_card(app::App& app, SettingsForm& form) {
    card_frame([&] {
        text("⚠ Опасная зона", 13, RED, Face::Bold);
        space(8);
        wrapped_text("Действия ниже необратимы. Убедитесь, что у вас есть резервная копия сид-фразы.", 11.5f,
                     TEXT_SECONDARY);
        space(10);
        const bool allowed = wipe_allowed(app.node_view.status);
        ButtonLook look;
        look.text_size = 13;
        look.text = WHITE;
        look.fill = RED.with_alpha(200);
        look.rounding = 8;
        // As wide as the card allows, up to 400: 300 free gives 300, 900 gives 400.
        look.min_size = ImVec2(std::min(ImGui::GetContentRegionAvail().x, 400.0f), 34);
        // Clears the typed word too, so each opening asks for it again.
        if (button("🗑 Удалить данные кошелька", look, allowed).clicked) form.wipe = WipeConfirm{true, {}};
        if (!allowed) {
            text("Остановите узел, чтобы удалить данные кошелька.", 11, TEXT_MUTED);
            // A node that starts while the confirmation is open closes it here, before it is
            // drawn, so `wipe_confirmation` only runs while removal is allowed.
            form.wipe.open = false;
        }
        if (form.wipe.open) wipe_confirmation(app, form, allowed);
    });
}

}  // namespace

std::optional<WalletConfig> settings_page(app::App& app) {
    SettingsForm& form = app.settings;
    // Filled once, or the file would overwrite the user's edits in every frame. If loading fails,
    // `loaded` stays false and the next frame tries again.
    if (!form.loaded) {
        if (const auto config = WalletConfig::load(app.data_dir())) fill_settings_form(form, *config);
    }
    // Set by the save button but returned only after the danger card, so the page is drawn whole
    // in that frame too.
    std::optional<WalletConfig> pending;

    page_header("Настройки", "Настройки узла и отображения");
    network_card(form);
    space(8);
    card_frame([&] {
        text("Узел", 14, TEXT_PRIMARY, Face::Bold);
        space(10);
        labelled_field("Псевдоним узла", "alias_text", form.alias_text, "KorvaltWallet", 8);
        labelled_field("Порт прослушивания", "port_text", form.port_text, "9735", 8);
        labelled_field("URL Esplora", "esplora_text", form.esplora_text,
                       default_endpoints(Network::Mainnet).esplora_url, 8);
        labelled_field("URL RGS (необязательно)", "rgs_text", form.rgs_text,
                       "оставьте пустым для использования P2P gossip", 8);
    });
    space(8);
    card_frame([&] {
        text("Отображение", 14, TEXT_PRIMARY, Face::Bold);
        space(10);
        check_box("Показывать эквивалент в USD", form.show_usd, 12.5f, TEXT_SECONDARY);
    });
    space(16);
    if (mainnet_warning_shown(form)) {
        framed(WARNING_LOOK, 0, [&] {
            wrapped_text("⚠  Mainnet использует РЕАЛЬНЫЕ биткоины. Дважды проверьте все настройки перед сохранением.",
                         12, ACCENT);
        });
        space(8);
    }
    if (primary_button("💾 Сохранить настройки").clicked) {
        // A value the node would refuse is never saved: it would stop every later start.
        if (const auto refusal = settings_refusal(form)) {
            // `pending` stays empty, so the caller gets nothing to save; the form keeps its text
            // for correction.
            app.push_toast(std::string(SETTINGS_SAVE_FAILED) + *refusal, true);
        } else {
            pending = settings_record(form);
        }
    }
    space(24);
    // Last, because a completed removal resets the form that the code above reads.
    danger_card(app, form);
    return pending;
}

}  // namespace korvalt::ui
