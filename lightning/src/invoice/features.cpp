#include "invoice/features.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace ln::invoice {

namespace {

constexpr std::array KNOWN_FEATURES = {VAR_ONION_OPTIN, PAYMENT_SECRET,   BASIC_MPP,
                                       ROUTE_BLINDING,  ATTRIBUTION_DATA, PAYMENT_METADATA};

bool is_known(std::size_t bit) {
    const std::size_t pair = bit & ~std::size_t{1};
    return std::find(KNOWN_FEATURES.begin(), KNOWN_FEATURES.end(), pair) != KNOWN_FEATURES.end();
}

}  // namespace

FeatureBits FeatureBits::from_bytes(crypto::ByteView big_endian) {
    FeatureBits out;
    out.bytes_.assign(big_endian.rbegin(), big_endian.rend());
    while (!out.bytes_.empty() && out.bytes_.back() == 0) out.bytes_.pop_back();
    return out;
}

std::vector<std::uint8_t> FeatureBits::to_bytes() const { return {bytes_.rbegin(), bytes_.rend()}; }

bool FeatureBits::is_set(std::size_t bit) const {
    const std::size_t index = bit / 8;
    return index < bytes_.size() && (bytes_[index] >> (bit % 8) & 1) != 0;
}

void FeatureBits::set(std::size_t bit) {
    const std::size_t index = bit / 8;
    if (index >= bytes_.size()) bytes_.resize(index + 1, 0);
    bytes_[index] = static_cast<std::uint8_t>(bytes_[index] | 1u << (bit % 8));
}

std::size_t FeatureBits::bit_length() const {
    if (bytes_.empty()) return 0;
    std::size_t length = (bytes_.size() - 1) * 8;
    for (unsigned top = bytes_.back(); top != 0; top >>= 1) ++length;
    return length;
}

Result<void> check_invoice_features(const FeatureBits& features) {
    for (std::size_t bit = 0; bit < features.bit_length(); bit += 2) {
        if (features.is_set(bit) && !is_known(bit))
            return fail("invoice requires unknown feature bit " + std::to_string(bit));
    }
    if (features.offers(BASIC_MPP) && !features.offers(PAYMENT_SECRET))
        return fail("invoice offers basic_mpp without payment_secret, which it depends on");
    return {};
}

}  // namespace ln::invoice
