// BOLT 11 invoices: the decoded record, the decoder that checks every field and the signature,
// and the encoder that signs with a node key.
#pragma once

#include "crypto/hash.hpp"
#include "crypto/secp256k1.hpp"
#include "invoice/features.hpp"
#include "lightning/network.hpp"
#include "lightning/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ln::invoice {

constexpr std::uint64_t DEFAULT_EXPIRY = 3600;
constexpr std::uint64_t DEFAULT_MIN_FINAL_CLTV_EXPIRY = 18;
//! A tagged field holds at most 1023 five-bit groups, so a description fits in 639 bytes.
constexpr std::size_t MAX_FIELD_BYTES = 639;
//! Seconds since 1970 are written in 35 bits.
constexpr std::uint64_t MAX_TIMESTAMP = (std::uint64_t{1} << 35) - 1;

//! One channel of a private route, from a public node towards the payee.
struct RouteHop {
    std::array<std::uint8_t, 33> node_id{};  // start of the channel; checked when the route is used
    std::uint64_t short_channel_id = 0;
    std::uint32_t fee_base_msat = 0;
    std::uint32_t fee_proportional_millionths = 0;
    std::uint16_t cltv_expiry_delta = 0;

    bool operator==(const RouteHop&) const = default;
};

//! The hops of one `r` field, in order.
using RouteHint = std::vector<RouteHop>;

//! An on-chain fallback as written: version 0-16 (witness program), 17 (P2PKH) or 18 (P2SH).
struct Fallback {
    std::uint8_t version = 0;
    std::vector<std::uint8_t> program;

    bool operator==(const Fallback&) const = default;
};

struct Invoice {
    Network network = Network::Mainnet;
    std::optional<std::uint64_t> amount_msat;  // absent: any amount
    std::uint64_t timestamp = 0;
    crypto::Bytes32 payment_hash{};
    crypto::Bytes32 payment_secret{};
    std::optional<std::string> description;  // exactly one of description and description_hash
    std::optional<crypto::Bytes32> description_hash;
    std::optional<std::vector<std::uint8_t>> metadata;
    std::uint64_t expiry = DEFAULT_EXPIRY;
    std::uint64_t min_final_cltv_expiry = DEFAULT_MIN_FINAL_CLTV_EXPIRY;
    FeatureBits features;
    std::vector<RouteHint> route_hints;
    std::vector<Fallback> fallbacks;  // versions the reader knows, in the writer's order
    //! The payee: taken from the `n` field when present (then checked against the signature),
    //! otherwise recovered from the signature. The encoder ignores it and uses its key's.
    crypto::PublicKey payee;
    bool payee_in_field = false;  // decoded: the invoice had an `n` field; encoded: write one

    //! Seconds since 1970 after which the invoice should not be paid (saturating).
    std::uint64_t expires_at() const;
    bool is_expired(std::uint64_t now) const { return now > expires_at(); }

    bool operator==(const Invoice&) const = default;
};

//! Decodes and verifies an invoice. Accepts upper or lower case, surrounding white space and a
//! "lightning:" prefix. Fails with an English message on a bad checksum, prefix or amount, a
//! malformed or missing required field, an unknown required feature, or a bad signature.
Result<Invoice> decode(std::string_view text);

//! Writes and signs an invoice with `node_key`. Needs a description or a description hash (not
//! both); fails on an amount of zero or above 21 million bitcoin, a description or metadata over
//! 639 bytes, a description that is not UTF-8, a timestamp past 35 bits or a route hint of more
//! than 12 hops (what one field can hold).
Result<std::string> encode(const Invoice& invoice, const crypto::PrivateKey& node_key);

}  // namespace ln::invoice
