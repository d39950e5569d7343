// Paying a BOLT 11 invoice: the checks made before anything leaves the node, the onion a route
// gives, and the onion's session key. Pure: the caller brings the chain height, the clock and
// what the store knows of the payment already.
#pragma once

#include "crypto/secp256k1.hpp"
#include "invoice/invoice.hpp"
#include "lightning/node.hpp"
#include "onion/hop_payload.hpp"
#include "onion/sphinx.hpp"
#include "payment/payment_failure.hpp"
#include "routing/route_finder.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace ln::payment {

struct SendContext {
    Network network = Network::Mainnet;
    crypto::PublicKey own_node_id;
    std::uint64_t now_unix = 0;
    std::uint32_t block_height = 0;
    //! The status of our earlier payment of the same invoice, if there was one.
    std::optional<PaymentStatus> earlier;
};

//! Blocks added above the invoice's final CLTV delta, so a payee a block or two ahead of our
//! chain view still finds enough time left.
inline constexpr std::uint32_t FINAL_CLTV_SLACK = 3;

//! What paying `invoice` (with `amount_msat` for an invoice without one) sends to the payee.
//! Refuses, in plain English: an invoice for another network, an expired one, one paid or being
//! paid already, one of this node, a missing or too small amount.
std::expected<std::uint64_t, PaymentFailure> payable_amount(const invoice::Invoice& invoice,
                                                            std::optional<std::uint64_t> amount_msat,
                                                            const SendContext& context);

//! The onion's hops for one part of a payment over `route`: each forwarding hop is told the
//! channel, amount and expiry of the next, the payee what to expect, with the invoice's secret
//! and metadata and the whole payment's `total_msat`.
Result<std::vector<onion::OnionHop>> onion_hops(const routing::Route& route, const invoice::Invoice& invoice,
                                        std::uint64_t total_msat);

//! The onion's session key for one HTLC: derived from the node key, so the sender can read an
//! error coming back even after a restart without keeping the key anywhere.
crypto::PrivateKey onion_session_key(const crypto::PrivateKey& node_key, const crypto::Bytes32& payment_hash,
                                     std::span<const std::uint8_t> channel, std::uint64_t htlc_id);

}  // namespace ln::payment
