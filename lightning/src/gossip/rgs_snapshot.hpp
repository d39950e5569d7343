// Rapid Gossip Sync snapshots (versions 1 and 2): a server's compact delta of the public channel
// graph, read whole into plain values before anything of it is applied, so a broken, truncated
// or hostile snapshot is refused as a whole. Reading checks everything the format allows to be
// wrong: magic, version, chain, every count against the bytes left, every node index, the
// running short channel ids, minimal BigSize, valid node keys in BOLT 7 order.
#pragma once

#include "crypto/hash.hpp"
#include "lightning/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace ln::gossip {

//! One direction's forwarding policy, as in a BOLT 7 channel_update.
struct RgsPolicy {
    std::uint16_t cltv_expiry_delta = 0;
    std::uint64_t htlc_minimum_msat = 0;
    std::uint32_t fee_base_msat = 0;
    std::uint32_t fee_proportional_millionths = 0;
    std::uint64_t htlc_maximum_msat = 0;
    bool operator==(const RgsPolicy&) const = default;
};

//! A node of the snapshot's table. Version 2 may say more about it (as a node_announcement would).
struct RgsNode {
    std::array<std::uint8_t, 33> node_id{};
    //! Replaces the node's address list: BOLT 7 address descriptors, each with its type byte.
    std::optional<std::vector<std::vector<std::uint8_t>>> addresses;
    //! Replaces the node's features.
    std::optional<std::vector<std::uint8_t>> features;
    //! Nothing changed; the node is only refreshed.
    bool reminder = false;
    bool operator==(const RgsNode&) const = default;
};

struct RgsChannel {
    std::uint64_t short_channel_id = 0;
    std::vector<std::uint8_t> features;
    //! Positions in the node table of node_id_1 and node_id_2 (node_id_1 < node_id_2).
    std::uint32_t node_1 = 0;
    std::uint32_t node_2 = 0;
    //! Version 2: the funding amount; unknown otherwise.
    std::optional<std::uint64_t> capacity_sat;
    bool operator==(const RgsChannel&) const = default;
};

//! Which policy fields an update carries (the flag bits of the format).
enum RgsField : std::uint8_t {
    CltvExpiryDelta = 0x40,
    HtlcMinimum = 0x20,
    FeeBase = 0x10,
    FeeProportional = 0x08,
    HtlcMaximum = 0x04,
};

struct RgsUpdate {
    std::uint64_t short_channel_id = 0;
    //! 0: from node_id_1; 1: from node_id_2.
    std::uint8_t direction = 0;
    bool disabled = false;
    //! Full: `policy` is complete (the snapshot's defaults where a field is absent). Incremental:
    //! only the fields in `present` are new; the others keep the values the reader holds.
    bool incremental = false;
    std::uint8_t present = 0;
    RgsPolicy policy;
    bool operator==(const RgsUpdate&) const = default;
};

struct RgsSnapshot {
    std::uint8_t version = 0;
    //! The timestamp of the next request.
    std::uint32_t latest_seen = 0;
    std::vector<RgsNode> nodes;
    std::vector<RgsChannel> channels;
    std::vector<RgsUpdate> updates;
    //! Bytes after the last update (the reference reader ignores them; so do we).
    std::size_t trailing_bytes = 0;
};

//! Reads a whole snapshot for the chain whose BOLT 7 `chain_hash` is given (wire byte order).
//! Fails with "RGS snapshot: …" saying what is wrong and where.
Result<RgsSnapshot> parse_rgs_snapshot(crypto::ByteView data, const crypto::Bytes32& chain_hash);

}  // namespace ln::gossip
