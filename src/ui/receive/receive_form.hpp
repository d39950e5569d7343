// What the receive page keeps between frames.
#pragma once

#include <string>

namespace korvalt::ui {

struct ReceiveForm {
    std::string invoice;  // the last invoice the worker created
};

//! Keeps a newly created invoice as the page's current one.
inline void invoice_created(ReceiveForm& form, std::string invoice) { form.invoice = std::move(invoice); }

}  // namespace korvalt::ui
