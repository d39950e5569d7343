// Route blinding (BOLT 4): building a blinded path to ourselves (path keys, blinded node ids,
// each hop's `encrypted_recipient_data` sealed with its rho key), reading our hop of someone's
// path (the data, the next path key, the key our blinded id stands for), and the fees and CLTV
// delta a payer must add for a whole path. Pure functions on values.
#pragma once

#include "crypto/secp256k1.hpp"
#include "onion/onion_keys.hpp"
#include "wire/messages.hpp"

#include <span>

namespace ln::onion {

//! One node of a path we build: its real id and the `encrypted_data_tlv` stream meant for it.
struct BlindingHop {
    crypto::PublicKey node_id;
    std::vector<std::uint8_t> recipient_data;
};

//! The path through `hops` (the first is the introduction node), blinded from `session_key`
//! (fresh randomness for each path). Fails on an empty path or a key that blinds to infinity.
Result<wire::BlindedPath> build_blinded_path(std::span<const BlindingHop> hops, const crypto::PrivateKey& session_key);

//! What a node of a blinded path learns from its hop.
struct UnblindedHop {
    wire::EncryptedDataTlv data;
    //! The path key for the next node: `next_path_key_override` when the data has one.
    crypto::PublicKey next_path_key;
    SharedSecret shared_secret;
};

//! Opens the hop meant for `node_key` under `path_key`. Fails when the data does not decrypt
//! (not ours, or altered) or is not an `encrypted_data_tlv` (unknown even types included).
Result<UnblindedHop> read_blinded_hop(const crypto::PrivateKey& node_key, const crypto::PublicKey& path_key,
                                      crypto::ByteView encrypted_recipient_data);

//! The private key behind our blinded node id under `path_key`: onions along the path are
//! encrypted to it.
Result<crypto::PrivateKey> blinded_node_key(const crypto::PrivateKey& node_key, const crypto::PublicKey& path_key);

//! E(i+1) = SHA256(E(i) || ss(i)) · E(i), the path key the next node gets when no override is set.
Result<crypto::PublicKey> next_path_key(const crypto::PublicKey& path_key, const SharedSecret& shared_secret);

//! The relay terms of one forwarding hop, as its `payment_relay` gives them.
struct RelayTerms {
    std::uint32_t fee_base_msat = 0;
    std::uint32_t fee_proportional_millionths = 0;
    std::uint16_t cltv_expiry_delta = 0;
};

//! The path's fee and CLTV delta for the payer: BOLT 4's aggregate over `relays` (the forwarding
//! hops in path order), rounded up at each hop, plus `min_final_cltv_expiry_delta`. Fails when a
//! total does not fit the payinfo's fields.
Result<wire::BlindedPayinfo> aggregate_payinfo(std::span<const RelayTerms> relays,
                                               std::uint16_t min_final_cltv_expiry_delta,
                                               std::uint64_t htlc_minimum_msat, std::uint64_t htlc_maximum_msat);

}  // namespace ln::onion
