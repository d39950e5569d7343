/*
 * Decodes a Rapid Gossip Sync snapshot, version 1 or 2, in one forward pass: header, default
 * feature sets (version 2), nodes, channels, then updates. The order matters, as nodes refer to
 * the default sets by number and channels to the nodes by position. Short channel ids are sent as
 * differences from the entry before, so an entry cannot be read without those ahead of it.
 * SnapshotReader carries the position through all the steps, and the first failure ends the parse
 * with an error and no partial snapshot.
 */
#include "gossip/rgs_snapshot.hpp"

#include "crypto/secp256k1.hpp"
#include "wire/codec.hpp"

#include <algorithm>
#include <string>

namespace ln::gossip {
namespace {

constexpr std::array<std::uint8_t, 3> MAGIC{'L', 'D', 'K'};
// Top bit of a channel's second node index, announcing that extra data follows.
constexpr std::uint64_t INDEX_HAS_EXTRA = std::uint64_t{1} << 63;
// The smallest encodings, to bound what an untrusted count may reserve.
constexpr std::size_t MIN_NODE = 33;
// An empty feature list (its u16 length) and three one-byte bigsize numbers.
constexpr std::size_t MIN_CHANNEL = 2 + 1 + 1 + 1;
// A one-byte id difference and the flags; an update may carry no fields.
constexpr std::size_t MIN_UPDATE = 1 + 1;
// v2 node entry flag bits (the first byte of the key).
constexpr std::uint8_t NODE_HAS_ADDRESSES = 0x04;
constexpr std::uint8_t NODE_REMINDER = 0x40;
constexpr std::uint8_t NODE_HAS_EXTENSION = 0x80;
// Value of the three-bit feature marker, not a flag bit: 0 means no features given, 1 to 6 pick a
// default set, 7 means a list follows.
constexpr std::uint8_t FEATURES_EXPLICIT = 7;
// Update flag bits besides the fields.
constexpr std::uint8_t UPDATE_INCREMENTAL = 0x80;
constexpr std::uint8_t UPDATE_DISABLED = 0x02;
constexpr std::uint8_t UPDATE_DIRECTION = 0x01;

// The reader and what failed where, so every error names its place.
class SnapshotReader {
public:
    explicit SnapshotReader(crypto::ByteView data) : data_(data), in_(data) {}

    std::string problem(const std::string& what) const {
        // The whole input is kept beside the reader so that the position can be worked out from
        // what remains.
        return "RGS snapshot: " + what + " (at byte " + std::to_string(data_.size() - in_.remaining()) + ")";
    }
    std::string read_problem(const std::string& what) const { return problem(what + ": " + in_.error()); }

    wire::Reader& in() { return in_; }
    std::size_t remaining() const { return in_.remaining(); }

    bool features(std::vector<std::uint8_t>& out) {
        std::uint16_t length = 0;
        return in_.u16(length) && in_.bytes(out, length);
    }
    // An opaque extension: u16 length (0xffff escapes to a u64 length no snapshot uses).
    bool blob(std::vector<std::uint8_t>& out, std::string& why) {
        std::uint16_t length = 0;
        if (!in_.u16(length)) {
            why = in_.error();
            return false;
        }
        if (length == 0xffff) {
            why = "longer than 65534 bytes";
            return false;
        }
        if (!in_.bytes(out, length)) {
            why = in_.error();
            return false;
        }
        return true;
    }

private:
    crypto::ByteView data_;
    wire::Reader in_;
};

// Limits a reservation to what the bytes left could hold: a count of 4 billion nodes with 3,300
// bytes left reserves 100. The loops still run to the stated count and fail when the input ends.
std::size_t capped(std::uint64_t count, std::size_t remaining, std::size_t smallest) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(count, remaining / smallest));
}

// A known descriptor's full length (type byte included), or 0 for a type this reader skips.
std::size_t descriptor_length(const std::vector<std::uint8_t>& item) {
    // The item must not be empty. The host name type carries its own length in the second byte: a
    // name of 11 bytes gives 1 + 1 + 11 + 2 = 15. With that byte absent the answer is 2, one more
    // than the item has, so it counts as too short.
    switch (item[0]) {
        case 1: return 1 + 6;
        case 2: return 1 + 18;
        case 3: return 1 + 12;
        case 4: return 1 + 37;
        case 5: return item.size() >= 2 ? 1 + 1 + item[1] + 2 : 2;
        default: return 0;
    }
}

Result<void> read_node(SnapshotReader& r, std::uint8_t version,
                       const std::vector<std::vector<std::uint8_t>>& default_features, RgsNode& node) {
    if (!r.in().array(node.node_id)) return fail(r.read_problem("a node id"));
    // Taken before the mask below clears the upper bits. In version 2, a first byte of 0x1a splits
    // into key prefix 2 and feature marker 3, the third default set.
    const std::uint8_t flags = node.node_id[0];
    if (version >= 2) node.node_id[0] = flags & 0x03;
    // Version 1 has no flags in this byte, so stray bits there make the key invalid and are caught
    // here.
    if (!crypto::PublicKey::parse(node.node_id)) return fail(r.problem("a node id that is not a valid key"));
    if (version < 2) return {};
    if (flags & NODE_HAS_ADDRESSES) {
        std::uint8_t count = 0;
        if (!r.in().u8(count)) return fail(r.read_problem("a node's address count"));
        // Set even for a count of zero, which keeps an empty address list apart from no address
        // information.
        node.addresses.emplace();
        for (std::uint8_t i = 0; i < count; ++i) {
            std::uint8_t length = 0;
            std::vector<std::uint8_t> item;
            if (!r.in().u8(length) || !r.in().bytes(item, length)) return fail(r.read_problem("a node address"));
            // Must precede descriptor_length, which reads the first byte.
            if (item.empty()) continue;
            const std::size_t expected = descriptor_length(item);
            if (expected != 0 && item.size() > expected) return fail(r.problem("a node address with bytes left over"));
            // Unknown types, and known ones too short for themselves, are passed over.
            if (expected != 0 && item.size() == expected) node.addresses->push_back(std::move(item));
        }
    }
    const std::uint8_t marker = (flags >> 3) & 0x07;
    if (marker == FEATURES_EXPLICIT) {
        node.features.emplace();
        if (!r.features(*node.features)) return fail(r.read_problem("a node's features"));
    } else if (marker != 0) {
        // Markers count from 1, so marker 1 is entry 0 and a marker equal to the size is still
        // valid.
        if (marker > default_features.size())
            return fail(r.problem("a node names default feature set " + std::to_string(marker) + " of " +
                                  std::to_string(default_features.size())));
        node.features = default_features[marker - 1];
    }
    node.reminder = flags & NODE_REMINDER;
    // The content is unused, but it has to be read past for the next node to start at the right
    // byte.
    if (flags & NODE_HAS_EXTENSION) {
        std::vector<std::uint8_t> skipped;
        std::string why;
        if (!r.blob(skipped, why)) return fail(r.problem("a node's extension: " + why));
    }
    return {};
}

Result<void> read_channel(SnapshotReader& r, std::uint8_t version, const std::vector<RgsNode>& nodes,
                          std::uint64_t& scid, RgsChannel& channel) {
    std::uint64_t delta = 0, node_1 = 0, node_2 = 0;
    if (!r.features(channel.features) || !r.in().bigsize(delta) || !r.in().bigsize(node_1) ||
        !r.in().bigsize(node_2))
        return fail(r.read_problem("a channel announcement"));
    // Tested before adding, as the unsigned sum would wrap round to a small id unnoticed.
    if (delta > UINT64_MAX - scid) return fail(r.problem("a short channel id past 64 bits"));
    // The caller's running id moves on: differences 500 and 20 give channels 500 and 520.
    scid += delta;
    channel.short_channel_id = scid;
    const bool extra = node_2 & INDEX_HAS_EXTRA;
    // Cleared before the range check, which would otherwise reject an index that carries the flag.
    node_2 &= ~INDEX_HAS_EXTRA;
    if (node_1 >= nodes.size() || node_2 >= nodes.size())
        return fail(r.problem("a channel names node " + std::to_string(std::max(node_1, node_2)) + " of " +
                              std::to_string(nodes.size())));
    channel.node_1 = static_cast<std::uint32_t>(node_1);
    channel.node_2 = static_cast<std::uint32_t>(node_2);
    // Compares the ids after the flag bits were masked off, so flags cannot affect the order. Two
    // equal ends fail too.
    if (!(nodes[node_1].node_id < nodes[node_2].node_id))
        return fail(r.problem("a channel whose node_id_1 is not below node_id_2"));
    if (extra && version >= 2) {
        std::vector<std::uint8_t> data;
        std::string why;
        if (!r.blob(data, why)) return fail(r.problem("a channel's extra data: " + why));
        // The amount gets a reader of its own over the extra data, so bytes after it are ignored
        // and the main position is unaffected.
        wire::Reader amount(data);
        std::uint64_t sats = 0;
        if (!amount.bigsize(sats)) return fail(r.problem("a channel's funding amount: " + std::string(amount.error())));
        channel.capacity_sat = sats;
    }
    return {};
}

// Reads the fields in wire order, skipping absent ones, whose values stay as the caller set them.
// The && chain stops at the first failed read.
bool read_policy(wire::Reader& in, std::uint8_t present, RgsPolicy& policy) {
    return (!(present & CltvExpiryDelta) || in.u16(policy.cltv_expiry_delta)) &&
           (!(present & HtlcMinimum) || in.u64(policy.htlc_minimum_msat)) &&
           (!(present & FeeBase) || in.u32(policy.fee_base_msat)) &&
           (!(present & FeeProportional) || in.u32(policy.fee_proportional_millionths)) &&
           (!(present & HtlcMaximum) || in.u64(policy.htlc_maximum_msat));
}

}  // namespace

Result<RgsSnapshot> parse_rgs_snapshot(crypto::ByteView data, const crypto::Bytes32& chain_hash) {
    SnapshotReader r(data);
    RgsSnapshot snapshot;
    std::array<std::uint8_t, 3> magic{};
    crypto::Bytes32 chain{};
    if (!r.in().array(magic) || magic != MAGIC) return fail(r.problem("not a Rapid Gossip Sync snapshot"));
    if (!r.in().u8(snapshot.version) || !r.in().array(chain) || !r.in().u32(snapshot.latest_seen))
        return fail(r.read_problem("the header"));
    // Settled before going on, because the layout of what follows depends on the version.
    if (snapshot.version != 1 && snapshot.version != 2)
        return fail(r.problem("version " + std::to_string(snapshot.version) + " is not one this node reads (1, 2)"));
    if (chain != chain_hash) return fail(r.problem("the snapshot is for another chain"));

    std::vector<std::vector<std::uint8_t>> default_features;
    if (snapshot.version >= 2) {
        std::uint8_t count = 0;
        if (!r.in().u8(count)) return fail(r.read_problem("the default node features"));
        default_features.resize(count);
        for (auto& features : default_features)
            if (!r.features(features)) return fail(r.read_problem("the default node features"));
    }

    std::uint32_t node_count = 0;
    if (!r.in().u32(node_count)) return fail(r.read_problem("the node count"));
    snapshot.nodes.reserve(capped(node_count, r.remaining(), MIN_NODE));
    for (std::uint32_t i = 0; i < node_count; ++i) {
        RgsNode node;
        if (auto read = read_node(r, snapshot.version, default_features, node); !read)
            return std::unexpected(read.error());
        snapshot.nodes.push_back(std::move(node));
    }

    std::uint32_t channel_count = 0;
    if (!r.in().u32(channel_count)) return fail(r.read_problem("the channel count"));
    snapshot.channels.reserve(capped(channel_count, r.remaining(), MIN_CHANNEL));
    std::uint64_t scid = 0;
    for (std::uint32_t i = 0; i < channel_count; ++i) {
        RgsChannel channel;
        if (auto read = read_channel(r, snapshot.version, snapshot.nodes, scid, channel); !read)
            return std::unexpected(read.error());
        snapshot.channels.push_back(std::move(channel));
    }

    std::uint32_t update_count = 0;
    if (!r.in().u32(update_count)) return fail(r.read_problem("the update count"));
    if (update_count > 0) {
        RgsPolicy defaults;
        // 0x7c asks for all five fields: the defaults come without a flags byte, and are there
        // just when updates follow.
        if (!read_policy(r.in(), 0x7c, defaults)) return fail(r.read_problem("the default update values"));
        snapshot.updates.reserve(capped(update_count, r.remaining(), MIN_UPDATE));
        // Updates count their ids from zero again, not from the last channel.
        scid = 0;
        std::optional<std::uint8_t> previous_direction;
        for (std::uint32_t i = 0; i < update_count; ++i) {
            std::uint64_t delta = 0;
            std::uint8_t flags = 0;
            if (!r.in().bigsize(delta) || !r.in().u8(flags)) return fail(r.read_problem("a channel update"));
            if (delta > UINT64_MAX - scid) return fail(r.problem("a short channel id past 64 bits"));
            scid += delta;
            const std::uint8_t direction = flags & UPDATE_DIRECTION;
            // A version 2 entry that repeats both the channel and the direction of the one before
            // is an extension, not an update. Difference 0 with the other direction is the
            // channel's second update. The empty previous_direction keeps a first entry with
            // difference 0 from being taken for an extension.
            const bool extension = snapshot.version >= 2 && delta == 0 && previous_direction == direction;
            previous_direction = direction;
            if (extension) {
                std::vector<std::uint8_t> skipped;
                std::string why;
                if (!r.blob(skipped, why)) return fail(r.problem("an update extension: " + why));
                continue;
            }
            RgsUpdate update;
            update.short_channel_id = scid;
            update.direction = direction;
            update.disabled = flags & UPDATE_DISABLED;
            update.incremental = flags & UPDATE_INCREMENTAL;
            // The bits left beside direction, disabled and incremental. Flags 0x85 mean
            // incremental, direction 1 and the single field bit 0x04.
            update.present = flags & 0x7c;
            // A full update takes the defaults for fields it omits. An incremental one does not,
            // so `present` has to tell which of its values were sent.
            if (!update.incremental) update.policy = defaults;
            if (!read_policy(r.in(), update.present, update.policy)) return fail(r.read_problem("a channel update"));
            snapshot.updates.push_back(update);
        }
    }
    // Bytes after the last update are not an error; their number is passed on to the caller.
    snapshot.trailing_bytes = r.remaining();
    return snapshot;
}

}  // namespace ln::gossip
