// Onion messages (BOLT 4): building an `onion_message` that travels a blinded path (reached
// through hops we blind ourselves, when the path's introduction node is not our peer), and peeling
// one as a relay (where it goes next) or as its final node (what it carries). Pure functions.
#pragma once

#include "crypto/secp256k1.hpp"
#include "wire/messages.hpp"

#include <optional>
#include <span>
#include <variant>

namespace ln::onion {

//! Payload sizes of an onion message's packet: an HTLC onion's, else the larger standard one,
//! so that a message's size says as little as possible about it.
inline constexpr std::size_t ONION_MESSAGE_PAYLOADS_SIZE = 1300;
inline constexpr std::size_t LARGE_ONION_MESSAGE_PAYLOADS_SIZE = 32768;

struct OutgoingOnionMessage {
    //! The peer to hand it to: the first hop we blinded, else the path's introduction node.
    wire::SciddirOrPubkey first_node;
    wire::OnionMessage message;
};

//! The message carrying `content` (the final node's `onionmsg_tlv`; its
//! `encrypted_recipient_data` is set here) along `destination`. `route` are the nodes from our
//! peer up to, not including, the introduction node: they get a path we blind with
//! `path_session_key`, ending with `next_path_key_override` so it joins the destination's path.
//! `onion_session_key` keys the onion. Both keys must be fresh for each message. Fails when a
//! route is given but the introduction node is named by a channel (resolve it first), or when
//! the payloads do not fit the larger size.
Result<OutgoingOnionMessage> build_onion_message(std::span<const crypto::PublicKey> route,
                                                 const wire::BlindedPath& destination, wire::OnionmsgTlv content,
                                                 const crypto::PrivateKey& path_session_key,
                                                 const crypto::PrivateKey& onion_session_key);

//! A message to pass on: to the node or along the channel our hop names.
struct OnionMessageToForward {
    std::variant<crypto::PublicKey, std::uint64_t> next;  // node id, or short channel id
    wire::OnionMessage message;
};

//! A message for us.
struct OnionMessageForUs {
    wire::OnionmsgTlv content;
    //! What our own path put in its last hop, to recognise which of our paths it came by.
    std::optional<std::vector<std::uint8_t>> path_id;
};

using PeeledOnionMessage = std::variant<OnionMessageToForward, OnionMessageForUs>;

//! Peels our layer with `node_key`. Refused (the message is to be dropped; the reason is for
//! logs): a packet not for us or altered, a payload or recipient data that does not read, any
//! allowed feature (we know none), a relay hop carrying more than its recipient data or a
//! `path_id`, no next node, and a final hop with more than one payload field (types 64 and up).
Result<PeeledOnionMessage> peel_onion_message(const wire::OnionMessage& message, const crypto::PrivateKey& node_key);

}  // namespace ln::onion
