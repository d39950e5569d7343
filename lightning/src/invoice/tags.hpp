// The layout of an invoice's data part shared by reader and writer: tag numbers, the lengths of
// the fixed-size fields, and the digest the signature covers.
#pragma once

#include "crypto/hash.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ln::invoice {

enum Tag : std::uint8_t {
    TAG_PAYMENT_HASH = 1,            // p
    TAG_ROUTE = 3,                   // r
    TAG_FEATURES = 5,                // 9
    TAG_EXPIRY = 6,                  // x
    TAG_FALLBACK = 9,                // f
    TAG_DESCRIPTION = 13,            // d
    TAG_PAYMENT_SECRET = 16,         // s
    TAG_PAYEE = 19,                  // n
    TAG_DESCRIPTION_HASH = 23,       // h
    TAG_MIN_FINAL_CLTV_EXPIRY = 24,  // c
    TAG_METADATA = 27,               // m
};

constexpr std::size_t HASH_GROUPS = 52;   // 256 bits
constexpr std::size_t PAYEE_GROUPS = 53;  // 264 bits
//! A field's length is written in 10 bits.
constexpr std::size_t MAX_FIELD_GROUPS = 1023;
//! Witness versions 0-16, then 17 for P2PKH and 18 for P2SH.
constexpr std::uint8_t MAX_FALLBACK_VERSION = 18;

//! SHA-256 of the human-readable part followed by the data part before the signature, the
//! latter as bytes with zero bits padding the last one.
crypto::Bytes32 signing_digest(std::string_view hrp, std::span<const std::uint8_t> signed_groups);

}  // namespace ln::invoice
