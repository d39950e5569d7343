/*
 * Logic of the receive page without any drawing: it reads and changes the ReceiveForm passed in
 * and hands back commands or texts for the page to act on. displayed_data picks the current tab's
 * data, and both the QR text and the copied text come from it.
 */
#include "ui/receive/receive_model.hpp"

#include "ui/pages/page_text.hpp"

#include <limits>

namespace korvalt::ui {

NodeCommand create_invoice_clicked(const ReceiveForm& form) {
    // Stays empty unless the amount parses and fits: 1250 sat becomes 1250000 msat.
    std::optional<std::uint64_t> amount_msat;
    // An amount whose millisatoshi value would not fit counts as not parsed, like an overflow.
    if (const auto sats = parse_amount(trim(form.amount_text));
        sats && *sats <= std::numeric_limits<std::uint64_t>::max() / 1000)
        amount_msat = *sats * 1000;
    return NodeCommand{NodeCommand::CreateInvoice{amount_msat, form.description_text, form.expiry_minutes * 60}};
}

// Returns a reference into the form, so it lives no longer than the form and follows later changes
// to it.
const std::optional<std::string>& displayed_data(const ReceiveForm& form) {
    return form.onchain ? form.address_seen : form.invoice;
}

std::string payment_uri(bool onchain, std::string_view data) {
    return (onchain ? "bitcoin:" : "lightning:") + to_lower(data);
}

std::optional<std::string> wanted_qr_text(const ReceiveForm& form) {
    const auto& data = displayed_data(form);
    if (!data) return std::nullopt;
    return payment_uri(form.onchain, *data);
}

std::string short_data(std::string_view data) { return shorten_middle(data, 32, 12, 12, "..."); }

bool take_address(ReceiveForm& form, const NodeSnapshot& snapshot) {
    // A snapshot without an address keeps the one already shown.
    if (!snapshot.onchain_address || form.address_seen == snapshot.onchain_address) return false;
    form.address_seen = snapshot.onchain_address;
    return true;
}

bool age_copy_feedback(ReceiveForm& form, float time_step) {
    if (form.copy_feedback_secs <= 0) return false;
    form.copy_feedback_secs -= time_step;
    if (form.copy_feedback_secs <= 0) form.copied = false;
    // Also true in the frame where the time runs out, so a following frame is still drawn.
    return true;
}

std::optional<std::string> copy_clicked(ReceiveForm& form) {
    const auto& data = displayed_data(form);
    if (!data) return std::nullopt;
    form.copied = true;
    form.copy_feedback_secs = 2.0f;
    return *data;
}

}  // namespace korvalt::ui
