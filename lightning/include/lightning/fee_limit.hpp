// The most a payment may pay in routing fees: a fixed part plus a share of the amount. The node
// holds every route to it (hints and policies learnt from failures included); the wallet shows it
// before the user pays.
#pragma once

#include <cstdint>
#include <string>

namespace ln {

//! base + amount * ppm / 1 000 000, rounded down, as BOLT 7 reckons a forwarding fee; the largest
//! value when that does not fit.
inline std::uint64_t base_plus_proportional_msat(std::uint64_t amount_msat, std::uint64_t base_msat,
                                                 std::uint32_t ppm) {
    const std::uint64_t whole = amount_msat / 1'000'000;
    const std::uint64_t rest = amount_msat % 1'000'000;
    std::uint64_t proportional = 0;
    if (__builtin_mul_overflow(whole, std::uint64_t{ppm}, &proportional)) return UINT64_MAX;
    // rest * ppm < 1e6 * 2^32: no overflow.
    proportional += rest * ppm / 1'000'000;
    std::uint64_t fee = 0;
    if (__builtin_add_overflow(proportional, base_msat, &fee)) return UINT64_MAX;
    return fee;
}

struct RoutingFeeLimit {
    //! Allowed whatever the amount: small payments still find a route of a few hops.
    std::uint64_t base_msat = 5'000;
    //! Allowed per million msat paid (10 000: 1 %).
    std::uint32_t proportional_millionths = 10'000;

    //! The most all routes of one payment of `amount_msat` may pay together.
    std::uint64_t max_fee_msat(std::uint64_t amount_msat) const {
        return base_plus_proportional_msat(amount_msat, base_msat, proportional_millionths);
    }
};

//! An amount of millisatoshis in satoshis as a person reads it: "55 sat", "1.5 sat", "0.001 sat".
inline std::string msat_as_sat_text(std::uint64_t msat) {
    std::string text = std::to_string(msat / 1000);
    if (const std::uint64_t rest = msat % 1000; rest != 0) {
        std::string fraction = std::to_string(1000 + rest).substr(1);
        while (fraction.back() == '0') fraction.pop_back();
        text += "." + fraction;
    }
    return text + " sat";
}

}  // namespace ln
