// Reading BOLT 11 Lightning invoices for callers outside the node library (the wallet's send page):
// one call that checks an invoice completely and returns what a person needs to see.
#pragma once

#include "lightning/network.hpp"
#include "lightning/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ln {

//! A checked invoice in plain values. Keys and hashes are lower-case hex.
struct Bolt11Summary {
    Network network = Network::Mainnet;        // from the prefix: lnbc, lntb, lntbs, lnbcrt
    std::optional<std::uint64_t> amount_msat;  // absent: the payer chooses the amount
    std::string description;                   // empty when the invoice carries only a hash of it
    std::optional<std::string> description_hash;
    std::string payee;                        // 33-byte node id of the payee, checked against the signature
    std::string payment_hash;                 // 32 bytes
    std::uint64_t timestamp = 0;              // seconds since 1970, UTC
    std::uint64_t expiry = 0;                 // seconds after timestamp
    std::uint64_t min_final_cltv_expiry = 0;  // blocks

    //! True once `now` (seconds since 1970) is past timestamp + expiry.
    bool is_expired(std::uint64_t now) const;
};

//! Decodes and verifies a BOLT 11 invoice: bech32 checksum, prefix and amount, every tagged
//! field, the signature and the payee. Leading and trailing white space and a "lightning:"
//! prefix are accepted. On failure the error says in plain English what is wrong
//! ("invalid bech32 checksum", "amount has an unknown multiplier 'x'", ...).
Result<Bolt11Summary> decode_bolt11(std::string_view text);

}  // namespace ln
