#include "ui/send/send_model.hpp"

#include "ui/pages/page_text.hpp"

namespace korvalt::ui {

void invoice_changed(SendForm& form) {
    const std::string_view text = trim(form.invoice_text);
    if (text.empty()) {
        form.decoded.reset();
        form.decode_error.reset();
        return;
    }
    auto decoded = decode_invoice(text);
    if (decoded) {
        form.decoded = std::move(*decoded);
        form.decode_error.reset();
    } else {
        form.decoded.reset();
        form.decode_error = "Неверный инвойс: " + decoded.error();
    }
}

void invoice_pasted(SendForm& form, std::optional<std::string> clipboard) {
    if (!clipboard) return;
    form.invoice_text = std::string(trim(*clipboard));
    invoice_changed(form);
}

std::optional<NodeCommand> pay_clicked(SendForm& form) {
    if (!form.decoded) return std::nullopt;
    NodeCommand command{NodeCommand::PayInvoice{std::nullopt, std::string(trim(form.invoice_text))}};
    form.invoice_text.clear();
    form.decoded.reset();
    return command;
}

NodeCommand send_onchain_clicked(const SendForm& form) {
    return NodeCommand{
        NodeCommand::SendOnchain{std::string(trim(form.address_text)), parse_amount(form.amount_text).value_or(0), false}};
}

std::optional<std::string> decode_error_line(const SendForm& form) {
    if (form.decoded || !form.decode_error) return std::nullopt;
    return "⚠ " + *form.decode_error;
}

}  // namespace korvalt::ui
