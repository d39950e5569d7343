// What this node asks for carrying a payment through one of its channels: the one place our
// forwarding fee and delay are defined. Our channel_update carries it, forwards are checked
// against it, and lnnode's README names its values.
#pragma once

#include "lightning/fee_limit.hpp"

#include <cstdint>

namespace ln::payment {

struct ForwardPolicy {
    //! Charged on every forward, in msat.
    std::uint32_t fee_base_msat = 1000;
    //! Charged per million msat forwarded.
    std::uint32_t fee_proportional_millionths = 100;
    //! Blocks we keep between the incoming HTLC's expiry and the outgoing one's: our time to
    //! take the incoming HTLC on the chain once the next hop reveals the preimage late.
    std::uint16_t cltv_expiry_delta = 72;
    //! The smallest HTLC we forward, in msat.
    std::uint64_t htlc_minimum_msat = 1;

    //! The fee for forwarding `amount_to_forward_msat`: base + amount * ppm / 1e6, rounded down
    //! (the largest value when that does not fit, so such an amount is never forwarded).
    std::uint64_t fee_msat(std::uint64_t amount_to_forward_msat) const {
        return base_plus_proportional_msat(amount_to_forward_msat, fee_base_msat, fee_proportional_millionths);
    }
};

//! The outgoing HTLC must leave at least this many blocks before it expires: a forward closer to
//! its expiry than that is answered expiry_too_soon (the next hop would refuse it, or we would
//! have to close a channel to time it out).
inline constexpr std::uint32_t FORWARD_MIN_BLOCKS_TO_EXPIRY = 14;
//! An outgoing expiry further away than this (about two weeks) is answered expiry_too_far: our
//! money would be locked that long.
inline constexpr std::uint32_t FORWARD_MAX_BLOCKS_TO_EXPIRY = 2016;

}  // namespace ln::payment
