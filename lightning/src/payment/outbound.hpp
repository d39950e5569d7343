// Paying a BOLT 11 invoice over one of our own channels: the checks made before anything leaves
// the node, the one-hop route they give, and the onion's session key. Pure: the caller brings the
// channels, the chain height, the clock and what the store knows of the payment already.
#pragma once

#include "crypto/secp256k1.hpp"
#include "invoice/invoice.hpp"
#include "lightning/node.hpp"
#include "onion/hop_payload.hpp"
#include "store/node_store.hpp"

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
    std::optional<store::PaymentStatusCode> earlier;
};

//! Blocks added above the invoice's final CLTV delta, so a payee a block or two ahead of our
//! chain view still finds enough time left.
inline constexpr std::uint32_t FINAL_CLTV_SLACK = 3;

struct OneHopPlan {
    UserChannelId channel{};
    crypto::PublicKey payee;
    std::uint64_t amount_msat = 0;
    std::uint32_t cltv_expiry = 0;
    onion::FinalPayload payload;
};

//! Picks the channel and amounts for paying `invoice` (with `amount_msat` for an invoice without
//! one). Refuses, in plain English: an invoice for another network, an expired one, one paid or
//! being paid already, one of this node, a missing or too small amount, a payee we have no
//! usable channel with ("no route to the payee: …"), more than the channels can send (saying
//! how much they can).
Result<OneHopPlan> plan_one_hop(const invoice::Invoice& invoice, std::optional<std::uint64_t> amount_msat,
                                const SendContext& context, std::span<const ChannelDetails> channels);

//! The onion's session key for one HTLC: derived from the node key, so the sender can read an
//! error coming back even after a restart without keeping the key anywhere.
crypto::PrivateKey onion_session_key(const crypto::PrivateKey& node_key, const crypto::Bytes32& payment_hash,
                                     std::span<const std::uint8_t> channel, std::uint64_t htlc_id);

}  // namespace ln::payment
