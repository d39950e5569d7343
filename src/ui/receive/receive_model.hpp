// The receive page's logic: the invoice request, the data and URI on display, the address taken
// from the snapshot and the copy confirmation.
#pragma once

#include "node_manager/protocol.hpp"
#include "ui/receive/receive_form.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvalt::ui {

//! "⚡ Создать инвойс": the amount trimmed and parsed, in millisatoshis (absent when it does not
//! parse), the description as typed and the lifetime in seconds. The fields keep their text.
NodeCommand create_invoice_clicked(const ReceiveForm& form);

//! The data shown for the selected tab: the invoice or the on-chain address.
const std::optional<std::string>& displayed_data(const ReceiveForm& form);

//! "lightning:" or "bitcoin:" followed by the data in lower case.
std::string payment_uri(bool onchain, std::string_view data);

//! The URI the QR code must encode now, absent when there is nothing to show.
std::optional<std::string> wanted_qr_text(const ReceiveForm& form);

//! The data under the QR code: longer than 32 bytes becomes 12 bytes, "...", 12 bytes.
std::string short_data(std::string_view data);

//! Takes a new on-chain address from the snapshot. Returns true when it changed.
bool take_address(ReceiveForm& form, const NodeSnapshot& snapshot);

//! Ages the copy confirmation by the frame's time step. Returns true while another frame is
//! needed to turn the label back without input.
bool age_copy_feedback(ReceiveForm& form, float time_step);

//! "⧉ Копировать": the confirmation shows for two seconds; returns the text to copy (the data
//! without prefix, as received).
std::optional<std::string> copy_clicked(ReceiveForm& form);

//! The copy button's label.
inline std::string_view copy_label(const ReceiveForm& form) { return form.copied ? "✔ Ок!" : "⧉ Копировать"; }

}  // namespace korvalt::ui
