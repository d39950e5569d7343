// Feature bits as invoices carry them in the `9` field, with the invoice reader's rules: unknown
// odd bits are ignored, unknown even bits refuse the invoice, dependencies must be set.
#pragma once

#include "crypto/hash.hpp"
#include "lightning/result.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ln::invoice {

//! Feature pairs an invoice may carry (even bit: required, odd bit: supported).
enum InvoiceFeature : std::size_t {
    VAR_ONION_OPTIN = 8,
    PAYMENT_SECRET = 14,
    BASIC_MPP = 16,
    ROUTE_BLINDING = 24,
    ATTRIBUTION_DATA = 36,
    PAYMENT_METADATA = 48,
};

//! A set of feature bits, bit 0 being the least significant.
class FeatureBits {
public:
    //! From the big-endian byte form that `init` messages and announcements use.
    static FeatureBits from_bytes(crypto::ByteView big_endian);
    //! The shortest big-endian byte form (empty when no bit is set).
    std::vector<std::uint8_t> to_bytes() const;

    bool is_set(std::size_t bit) const;
    //! True when either bit of the pair starting at the even bit `feature` is set.
    bool offers(std::size_t feature) const { return is_set(feature) || is_set(feature + 1); }
    void set(std::size_t bit);
    bool empty() const { return bytes_.empty(); }
    //! One past the highest set bit (0 when empty).
    std::size_t bit_length() const;

    bool operator==(const FeatureBits&) const = default;

private:
    std::vector<std::uint8_t> bytes_;  // little-endian: byte i holds bits 8i..8i+7, no zero tail
};

//! The rules a payer applies to an invoice's features: fails on an even bit we do not know
//! ("invoice requires unknown feature bit 100") and on a feature whose dependency is missing.
Result<void> check_invoice_features(const FeatureBits& features);

}  // namespace ln::invoice
