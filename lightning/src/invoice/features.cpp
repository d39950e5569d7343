/*
 * Refuses an invoice that requires a feature outside the list below, or that offers payment in
 * several parts without the payment secret it relies on.
 */
#include "invoice/features.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace ln::invoice {

namespace {

//! The features BOLT 9 allows in invoices.
constexpr std::array INVOICE_FEATURES = {Feature::VarOnionOptin,   Feature::PaymentSecret,
                                         Feature::BasicMpp,        Feature::RouteBlinding,
                                         Feature::AttributionData, Feature::PaymentMetadata};

bool is_known(std::size_t even_bit) {
    return std::any_of(INVOICE_FEATURES.begin(), INVOICE_FEATURES.end(),
                       [even_bit](Feature f) { return static_cast<std::size_t>(f) == even_bit; });
}

}  // namespace

Result<void> check_invoice_features(const FeatureBits& features) {
    for (std::size_t bit : features.bits()) {
        // An even bit demands support while an odd one merely offers it, so unknown bit 100 fails
        // here and unknown bit 101 is passed over.
        if (bit % 2 == 0 && !is_known(bit))
            return fail("invoice requires unknown feature bit " + std::to_string(bit));
    }
    if (features.offers(Feature::BasicMpp) && !features.offers(Feature::PaymentSecret))
        return fail("invoice offers basic_mpp without payment_secret, which it depends on");
    return {};
}

}  // namespace ln::invoice
