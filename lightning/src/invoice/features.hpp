// The invoice reader's rules for the `9` field: unknown odd bits are ignored, an unknown even
// bit refuses the invoice, and a feature must come with the features it depends on.
#pragma once

#include "lightning/result.hpp"
#include "wire/features.hpp"

namespace ln::invoice {

using wire::Feature;
using wire::FeatureBits;

//! Fails on an even bit outside the features invoices may carry ("invoice requires unknown
//! feature bit 100") and on a feature whose dependency is missing.
Result<void> check_invoice_features(const FeatureBits& features);

}  // namespace ln::invoice
