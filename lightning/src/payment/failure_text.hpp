// What a failed payment tells the user: the failure a node of the route sent back (or the reason
// it could not be read), in words a person can act on.
#pragma once

#include "onion/error_packet.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace ln::payment {

//! `route_length` hops, the payee last. Names who failed (the payee, or the hop's position)
//! and what the failure means, with the BOLT 4 name in brackets.
std::string describe_failure(const std::expected<onion::OnionFailure, onion::UnreadableError>& failure,
                             std::size_t route_length);
//! update_fail_malformed_htlc from the first hop: it could not read our onion at all.
std::string describe_malformed(std::uint16_t failure_code);

}  // namespace ln::payment
