// The Russian words for why a payment failed: one sentence per kind the node reports, with its
// amounts, attempts and the node of the route that refused.
#pragma once

#include "lightning/payment_failure.hpp"

#include <cstdint>
#include <string>

namespace korvalt::ui {

//! "нет маршрута в пределах комиссии 25 sat: самый дешёвый требует 31 sat" and the like, without
//! a leading capital (it follows "Причина: " or "Платёж не удался: ").
std::string payment_failure_text(const ln::PaymentFailure& failure);

//! What a BOLT 4 failure code says of the node that sent it, with the code's name in brackets.
std::string failure_code_text(std::uint16_t code);

}  // namespace korvalt::ui
