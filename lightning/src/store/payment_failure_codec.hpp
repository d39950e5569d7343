// A failed payment's reason as the node store keeps it: the kind and its numbers in a small
// versioned record (the English sentence has a column of its own).
#pragma once

#include "lightning/payment_failure.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ln::store {

std::vector<std::uint8_t> encode_payment_failure(const PaymentFailure& failure);

//! Nothing for an empty record (a payment stored before reasons were kept as values), a record of
//! a later version, or one that does not read; the message is left to the caller.
std::optional<PaymentFailure> decode_payment_failure(std::span<const std::uint8_t> bytes);

}  // namespace ln::store
