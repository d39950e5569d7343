// The `payload` TLV stream a sender puts in each hop of an onion, and the reader's checks on it.
// A payload that breaks a rule is answered with invalid_onion_payload naming the offending type
// and the byte offset of its record in the stream (offset 0 when a required type is missing).
#pragma once

#include "crypto/hash.hpp"
#include "wire/messages.hpp"

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ln::onion {

//! What a forwarding hop is asked to do: send amt_to_forward over short_channel_id with an HTLC
//! expiring at outgoing_cltv_value.
struct ForwardPayload {
    std::uint64_t amt_to_forward = 0;
    std::uint32_t outgoing_cltv_value = 0;
    std::uint64_t short_channel_id = 0;

    bool operator==(const ForwardPayload&) const = default;
};

struct PaymentData {
    crypto::Bytes32 payment_secret{};
    std::uint64_t total_msat = 0;

    bool operator==(const PaymentData&) const = default;
};

//! What the recipient is told: the amount and expiry to expect, and the invoice's secret, total
//! and metadata when it had them.
struct FinalPayload {
    std::uint64_t amt_to_forward = 0;
    std::uint32_t outgoing_cltv_value = 0;
    std::optional<PaymentData> payment_data;
    std::optional<std::vector<std::uint8_t>> payment_metadata;

    //! The whole payment's amount: total_msat when given, else this HTLC's amount.
    std::uint64_t total_msat() const { return payment_data ? payment_data->total_msat : amt_to_forward; }
    bool operator==(const FinalPayload&) const = default;
};

using HopPayload = std::variant<ForwardPayload, FinalPayload>;

std::vector<std::uint8_t> encode_hop_payload(const ForwardPayload& payload);
std::vector<std::uint8_t> encode_hop_payload(const FinalPayload& payload);

struct PayloadError {
    wire::failure::InvalidOnionPayload failure;
    std::string reason;
};

//! Reads a hop's payload; `is_final` comes from peeling (an all-zero next HMAC). Blinded-route
//! fields (encrypted_recipient_data, current_path_key) are refused: this node does not take part
//! in blinded routes.
std::expected<HopPayload, PayloadError> parse_hop_payload(crypto::ByteView stream, bool is_final);

}  // namespace ln::onion
