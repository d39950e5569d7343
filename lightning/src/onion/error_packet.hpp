// Error packets going back along an onion's route (BOLT 4 "Returning Errors"): the failing hop
// builds one under its shared secret, every hop before it wraps it once more, and the sender
// unwraps with each hop's secret until an HMAC matches, which tells who failed.
#pragma once

#include "lightning/result.hpp"
#include "onion/onion_keys.hpp"
#include "wire/messages.hpp"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ln::onion {

//! The failure message plus its padding, the length BOLT 4 asks for (hides which failure it is).
inline constexpr std::size_t ERROR_PADDED_SIZE = 256;

//! The failing hop's packet: HMAC (um key) || u16 failure_len || failure || u16 pad_len || zeros,
//! then obfuscated with its ammag stream. The failure and padding fill `padded_size` bytes, or
//! the failure alone when it is longer.
std::vector<std::uint8_t> build_error_packet(const SharedSecret& secret, crypto::ByteView failure_message,
                                             std::size_t padded_size = ERROR_PADDED_SIZE);
Result<std::vector<std::uint8_t>> build_error_packet(const SharedSecret& secret,
                                                     const wire::FailureMessage& failure);

//! What each hop on the way back does with its own shared secret.
std::vector<std::uint8_t> wrap_error_packet(const SharedSecret& secret, crypto::ByteView packet);

struct OnionFailure {
    std::size_t hop_index = 0;  // position in the route, 0 = the first hop
    wire::FailureMessage failure;
};

//! Nobody's HMAC matched (hop_index unset: a hop garbled it), or the failing hop is known but what
//! it sent cannot be read.
struct UnreadableError {
    std::optional<std::size_t> hop_index;
    std::string reason;
};

//! The sender's side, with the route's shared secrets in route order. Every secret is tried even
//! after a match, so the time taken does not tell the failing hop where it sits.
std::expected<OnionFailure, UnreadableError> decrypt_error_packet(
    crypto::ByteView packet, std::span<const SharedSecret> shared_secrets);

}  // namespace ln::onion
