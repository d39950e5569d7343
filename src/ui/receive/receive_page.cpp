// The receive page: create an invoice or show an on-chain address, each with its QR code.
#include "ui/receive/receive_page.hpp"

#include "app/app.hpp"
#include "ui/pages/page_widgets.hpp"
#include "ui/receive/qr_texture.hpp"
#include "ui/receive/receive_model.hpp"

#include <algorithm>

namespace korvalt::ui {

namespace {

constexpr FrameLook QR_LOOK{WHITE, 0, TRANSPARENT, 4, 4, 4, 4, 4};
constexpr float QR_SIDE = 140;

// Draws the tabs and the form under them and returns the command of a button clicked in this
// frame, if there is one. The tabs come before the node check, so they can be switched while the
// node is stopped.
std::optional<NodeCommand> form_card(app::App& app) {
    ReceiveForm& form = app.receive;
    page_header("Получить", "Lightning или On-Chain");
    if (tab_button("⚡ Lightning", !form.onchain, ImVec2(120, 30))) form.onchain = false;
    same_line(4);
    if (tab_button("⛓ On-Chain", form.onchain, ImVec2(120, 30))) {
        form.onchain = true;
        if (form.address_seen) update_qr(form, payment_uri(true, *form.address_seen));
    }
    space(12);
    if (!app.node_view.status.is(NodeStatus::Kind::Running)) {
        text("⚠ Узел не запущен", 13.5f, GOLD);
        return std::nullopt;
    }
    return card_frame([&]() -> std::optional<NodeCommand> {
        if (form.onchain) {
            text("Ваш On-Chain адрес", 13.5f, TEXT_PRIMARY, Face::Bold);
            space(4);
            if (secondary_button("↻ Сгенерировать новый").clicked) return NodeCommand{NodeCommand::NewAddress{}};
            return std::nullopt;
        }
        labelled_field("Сумма (sat)", "receive_amount", form.amount_text, "0 = любая", 8);
        labelled_field("Описание", "receive_description", form.description_text, "За что...", 12);
        if (primary_button("⚡ Создать инвойс").clicked) return create_invoice_clicked(form);
        return std::nullopt;
    });
}

// Draws the code with its short text and copy button, or a waiting line while the selected tab has
// no data.
void qr_area(ReceiveForm& form) {
    const auto uri = wanted_qr_text(form);
    if (!uri) {
        space(20);
        centred_text("Ожидание данных...", 13.5f, TEXT_MUTED);
        return;
    }
    // Having a URI means displayed_data holds a value, so the dereference needs no check of its
    // own.
    const std::string data = *displayed_data(form);
    card_frame([&] {
        // Encoding and uploading happen only when the text differs from the one in the image, not
        // on each frame.
        if (!form.qr || form.qr->text != *uri) update_qr(form, *uri);
        if (form.qr) {
            framed(QR_LOOK, QR_SIDE, [&] {
                // The 32-bit texture id is widened to pointer size before it is cast to the
                // toolkit's handle type.
                ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(form.qr->texture.id())),
                             ImVec2(QR_SIDE, QR_SIDE));
            });
            same_line();
        }
        // The group makes the text and the button one column beside the code; otherwise the button
        // would start a new line at the left edge.
        ImGui::BeginGroup();
        text(short_data(data), SMALL_SIZE, TEXT_MUTED, Face::Mono);
        space(8);
        ButtonLook copy;
        copy.min_size = ImVec2(100, 30);
        ImGui::PushID("receive_copy");
        if (button(copy_label(form), copy).clicked) {
            if (const auto copied = copy_clicked(form)) ImGui::SetClipboardText(copied->c_str());
        }
        ImGui::PopID();
        ImGui::EndGroup();
    });
}

}  // namespace

std::optional<NodeCommand> receive_page(app::App& app) {
    ReceiveForm& form = app.receive;
    // The label must turn back without any input, so frames are requested while the confirmation
    // ages.
    if (age_copy_feedback(form, ImGui::GetIO().DeltaTime)) app.request_frame();
    // take_address stands first so that a new address is stored on either tab; the code is rebuilt
    // here only when the on-chain tab shows it.
    if (take_address(form, app.node_view) && form.onchain) update_qr(form, payment_uri(true, *form.address_seen));

    // Keeps 280 points for the part below the form, but never less than 100 for the form: 700
    // available gives 420, and 350 gives 100.
    const float form_height = std::max(ImGui::GetContentRegionAvail().y - 280, 100.0f);
    std::optional<NodeCommand> command;
    // The scroll area returns nothing, so the command leaves it through the captured variable.
    bounded_scroll_area("receive_form_scroll", form_height, [&] { command = form_card(app); });
    // The rule spans the page's content, like the cards; the divider brings 4 points each side.
    space(4);
    divider();
    space(4);
    qr_area(form);
    return command;
}

}  // namespace korvalt::ui
