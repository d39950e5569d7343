// The human-readable part of an invoice: "ln", the chain's currency prefix and an optional
// amount in bitcoin with a multiplier letter (m, u, n, p).
#pragma once

#include "lightning/network.hpp"
#include "lightning/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ln::invoice {

//! 21 million bitcoin in millisatoshis: no amount can be larger.
constexpr std::uint64_t MAX_AMOUNT_MSAT = 21'000'000ull * 100'000'000ull * 1000ull;

struct Prefix {
    Network network = Network::Mainnet;
    std::optional<std::uint64_t> amount_msat;
};

//! Reads a lower-case human-readable part such as "lnbc2500u". Fails on an unknown prefix, an
//! amount that is not a number, an unknown multiplier, sub-millisatoshi precision, an amount of
//! zero or one above 21 million bitcoin.
Result<Prefix> parse_prefix(std::string_view hrp);

//! Writes the human-readable part with the shortest amount form; the amount must be in
//! 1..MAX_AMOUNT_MSAT.
std::string format_prefix(const Prefix& prefix);

}  // namespace ln::invoice
