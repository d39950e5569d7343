// The send page's form and logic: live invoice decoding, the pay and on-chain commands.
#pragma once

#include "node_manager/protocol.hpp"
#include "ui/send/invoice_decoder.hpp"

#include "lightning/fee_limit.hpp"

#include <optional>
#include <string>

namespace korvalt::ui {

enum class SendTab { Lightning, Onchain };

struct SendForm {
    SendTab tab = SendTab::Lightning;
    std::string invoice_text;
    std::optional<DecodedInvoice> decoded;
    std::optional<std::string> decode_error;
    std::string address_text;
    std::string amount_text;
};

//! Decodes `invoice_text` after an edit. An emptied field clears both the result and the error,
//! so the pay button never stays enabled for a text that is gone.
void invoice_changed(SendForm& form);

//! The paste button: a text read from the clipboard replaces the field, trimmed, and is decoded;
//! a failed read (absent) changes nothing.
void invoice_pasted(SendForm& form, std::optional<std::string> clipboard);

inline bool pay_enabled(const SendForm& form) { return form.decoded.has_value(); }

//! The pay button: `PayInvoice` with the trimmed text and no amount; the field and the decoded
//! invoice are cleared. Nothing while no invoice is decoded.
std::optional<NodeCommand> pay_clicked(SendForm& form);

//! The on-chain button: `SendOnchain` with the trimmed address and the amount (0 when the amount
//! text is not a number). The fields keep their text.
NodeCommand send_onchain_clicked(const SendForm& form);

//! The most the node will pay in routing fees for the decoded invoice (the node's default limit):
//! "Комиссия сети: не более 15 sat (5 sat + 1 % суммы)", or without an amount in the invoice
//! "Комиссия сети: не более 5 sat + 1 % суммы".
std::string fee_limit_line(const DecodedInvoice& invoice, const ln::RoutingFeeLimit& limit = {});

//! The text under the field for a failed decoding: "⚠ Неверный инвойс: …".
std::optional<std::string> decode_error_line(const SendForm& form);

}  // namespace korvalt::ui
