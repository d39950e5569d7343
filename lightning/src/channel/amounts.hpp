// Money arithmetic that cannot wrap around: a sum, difference or product that does not fit is
// no value at all, and the caller decides what that means (an update refused, a channel failed).
#pragma once

#include <cstdint>
#include <optional>

namespace ln::channel {

inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
    return sum;
}

//! Nothing when `b` is more than `a`: a balance never goes below zero.
inline std::optional<std::uint64_t> checked_sub(std::uint64_t a, std::uint64_t b) {
    if (b > a) return std::nullopt;
    return a - b;
}

inline std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
    return product;
}

//! For totals compared against a limit: one that does not fit is above any limit.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return checked_add(a, b).value_or(UINT64_MAX); }

}  // namespace ln::channel
