// The send page: pay a BOLT11 invoice or send bitcoin on-chain.
#include "ui/send/send_page.hpp"

#include "app/app.hpp"
#include "ui/pages/page_widgets.hpp"
#include "ui/send/send_model.hpp"

namespace korvalt::ui {

namespace {

constexpr FrameLook DECODED_LOOK{GREEN.with_alpha(12), 0, TRANSPARENT, 8, 12, 12, 12, 12};

// The text is copied, as the pointer belongs to the toolkit. Null becomes absent, which
// `invoice_pasted` ignores.
std::optional<std::string> read_clipboard() {
    const char* clip = ImGui::GetClipboardText();
    if (clip == nullptr) return std::nullopt;
    return std::string(clip);
}

std::optional<NodeCommand> lightning_form(SendForm& form) {
    text("BOLT11 Инвойс", 11.5f, TEXT_SECONDARY);
    space(4);
    ImGui::PushFont(font(MONOSPACE_SIZE, Face::Mono));
    // Decoding runs only in a frame where the text changed; other frames draw the result kept in
    // the form.
    if (text_field("invoice_text", form.invoice_text, "Вставьте Lightning инвойс", FieldKind::MultiLine, 4))
        invoice_changed(form);
    // Popped before the rest is drawn, so only the invoice field is monospaced; each push needs
    // its pop.
    ImGui::PopFont();
    space(8);
    ButtonLook paste;
    paste.text_size = 12;
    // Handled before the error and the decoded frame below, so a paste shows its outcome in the
    // same frame.
    if (button("⧉ Вставить", paste).clicked) invoice_pasted(form, read_clipboard());
    if (const auto error = decode_error_line(form)) {
        space(6);
        wrapped_text(*error, 11.5f, RED);
    }
    if (form.decoded) {
        space(10);
        framed(DECODED_LOOK, 0, [&] {
            text("✔ Инвойс расшифрован", 11.5f, GREEN);
            space(6);
            wrapped_text("Кому: " + form.decoded->payee, 11, TEXT_SECONDARY);
            space(4);
            wrapped_text(fee_limit_line(*form.decoded), 11, TEXT_SECONDARY);
        });
    }
    space(12);
    // Comes last because `pay_clicked` resets `decoded`, which the frame above reads.
    if (primary_button("⚡ Оплатить инвойс", pay_enabled(form)).clicked) return pay_clicked(form);
    return std::nullopt;
}

std::optional<NodeCommand> onchain_form(SendForm& form) {
    labelled_field("Адрес получателя", "address_text", form.address_text, "", 8);
    labelled_field("Сумма (sat)", "amount_text", form.amount_text, "", 12);
    if (primary_button("⛓ Отправить On-Chain").clicked) return send_onchain_clicked(form);
    return std::nullopt;
}

}  // namespace

std::optional<NodeCommand> send_page(app::App& app) {
    SendForm& form = app.send;
    page_header("Отправить", "Lightning или on-chain");
    if (tab_button("⚡ Lightning", form.tab == SendTab::Lightning, ImVec2(140, 34))) form.tab = SendTab::Lightning;
    same_line(4);
    if (tab_button("⛓ On-Chain", form.tab == SendTab::Onchain, ImVec2(140, 34))) form.tab = SendTab::Onchain;
    space(12);
    // Without a running node neither form is drawn, so no command can leave the page; the tabs
    // still switch and the typed text stays in `app.send`.
    if (!app.node_view.status.is(NodeStatus::Kind::Running)) {
        text("⚠ Узел отключен", 13.5f, GOLD);
        return std::nullopt;
    }
    // The form's command comes back through `card_frame` to the caller of the page.
    return card_frame([&] { return form.tab == SendTab::Lightning ? lightning_form(form) : onchain_form(form); });
}

}  // namespace korvalt::ui
