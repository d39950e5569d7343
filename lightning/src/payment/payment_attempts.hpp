// The HTLCs sent for one outgoing payment, kept in the payment's record: each attempt's channel
// and HTLC id, the route it took (what reading its error needs after a restart) and how it
// ended. A payment may have several attempts at once when it is sent in parts.
#pragma once

#include "lightning/result.hpp"
#include "routing/route_finder.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace ln::payment {

enum class AttemptStatus : std::uint8_t { InFlight = 0, Failed = 1, Succeeded = 2 };

struct Attempt {
    //! The user channel id of our channel carrying the first HTLC.
    std::array<std::uint8_t, 16> channel{};
    std::uint64_t htlc_id = 0;
    AttemptStatus status = AttemptStatus::InFlight;
    routing::Route route;

    //! What reaches the payee, and what the hops keep.
    std::uint64_t delivered_msat() const { return route.hops.empty() ? 0 : route.hops.back().amount_msat; }
    std::uint64_t fee_msat() const { return route.fee_msat(); }
    bool operator==(const Attempt&) const = default;
};

//! Whether a stored route field holds attempts (earlier records hold the node ids only).
bool holds_attempts(std::span<const std::uint8_t> stored);

std::vector<std::uint8_t> encode_attempts(const std::vector<Attempt>& attempts);
//! Refuses anything that is not exactly what encode_attempts writes.
Result<std::vector<Attempt>> decode_attempts(std::span<const std::uint8_t> stored);

}  // namespace ln::payment
