/*
 * Writes a backup record with big-endian integers and reads it back strictly. encode_record checks
 * the limits, then write_channel emits each channel; decode_record calls read_channel as many
 * times as the count says, and the first failure ends the read with no partial record.
 * write_channel and read_channel must keep the same fields in the same order and widths, since the
 * bytes carry no field tags and copies already stored depend on them.
 */
#include "backup/backup_record.hpp"

#include "bitcoin/bip32.hpp"
#include "encoding/byte_reader.hpp"
#include "encoding/byte_writer.hpp"
#include "lightning/peer_address.hpp"

#include <algorithm>
#include <set>

namespace ln::backup {
namespace {

// Stored copies depend on these numbers.
constexpr std::uint8_t FORMAT_STATIC_REMOTEKEY = 0;
constexpr std::uint8_t FORMAT_ANCHORS = 1;
constexpr std::uint8_t FLAG_FUNDER = 1;

// Any format other than Anchors is written as static remote key, so a new enum value needs a code
// here and a branch in read_channel.
std::uint8_t format_code(channel::CommitmentFormat format) {
    return format == channel::CommitmentFormat::Anchors ? FORMAT_ANCHORS : FORMAT_STATIC_REMOTEKEY;
}

void write_channel(ByteWriter& out, const BackupChannel& c) {
    out.write_bytes(c.peer.bytes());
    out.write_u8(static_cast<std::uint8_t>(c.peer_addresses.size()));
    for (const auto& address : c.peer_addresses) {
        out.write_u8(static_cast<std::uint8_t>(address.size()));
        out.write_bytes(crypto::as_bytes(address));
    }
    out.write_bytes(c.channel_id);
    out.write_bytes(c.user_channel_id);
    out.write_bytes(c.funding_outpoint.txid);
    out.write_u32_be(c.funding_outpoint.index);
    out.write_u64_be(c.funding_sat);
    out.write_u8(format_code(c.format));
    out.write_u32_be(c.key_index);
    out.write_u8(c.is_funder ? FLAG_FUNDER : 0);
}

// Replaces the reader's own error with one that names the field, so a failed read is reported as
// the record ending early; a successful read passes through unchanged.
template <class T>
Result<T> need(Result<T> read, const char* what) {
    if (!read) return fail(std::string("the record ends inside ") + what);
    return read;
}

Result<std::string> read_address(ByteReader& in) {
    auto length = need(in.read_u8(), "a peer address");
    if (!length) return std::unexpected(length.error());
    auto text = need(in.read_bytes(*length), "a peer address");
    if (!text) return std::unexpected(text.error());
    std::string address(text->begin(), text->end());
    auto parsed = peer::parse_peer_address(address);
    // Only the exact text to_string gives is accepted, so an address has one encoding; a zero
    // length gives empty text, which has no port and is refused.
    if (!parsed || parsed->to_string() != address) return fail("the record holds an unreadable peer address");
    return address;
}

Result<BackupChannel> read_channel(ByteReader& in) {
    BackupChannel c;
    auto peer = need(in.read_array<33>(), "a peer's id");
    if (!peer) return std::unexpected(peer.error());
    auto key = crypto::PublicKey::parse(*peer);
    if (!key) return fail("the record holds a peer id that is not a point");
    c.peer = *key;

    auto count = need(in.read_u8(), "a peer's addresses");
    if (!count) return std::unexpected(count.error());
    if (*count > MAX_PEER_ADDRESSES) return fail("the record lists too many addresses for a peer");
    for (std::uint8_t i = 0; i < *count; ++i) {
        auto address = read_address(in);
        if (!address) return std::unexpected(address.error());
        c.peer_addresses.push_back(std::move(*address));
    }

    // The fields from here to the flags are all read before one of them is checked, so a cut in
    // this stretch is reported as such even when an earlier field is also bad.
    auto channel_id = need(in.read_array<32>(), "a channel id");
    if (!channel_id) return std::unexpected(channel_id.error());
    auto user_channel_id = need(in.read_array<16>(), "a channel id");
    if (!user_channel_id) return std::unexpected(user_channel_id.error());
    auto txid = need(in.read_array<32>(), "a funding outpoint");
    if (!txid) return std::unexpected(txid.error());
    auto vout = need(in.read_u32_be(), "a funding outpoint");
    if (!vout) return std::unexpected(vout.error());
    auto funding_sat = need(in.read_u64_be(), "a funding amount");
    if (!funding_sat) return std::unexpected(funding_sat.error());
    auto format = need(in.read_u8(), "a commitment format");
    if (!format) return std::unexpected(format.error());
    auto key_index = need(in.read_u32_be(), "a key index");
    if (!key_index) return std::unexpected(key_index.error());
    auto flags = need(in.read_u8(), "a channel's flags");
    if (!flags) return std::unexpected(flags.error());

    c.channel_id = *channel_id;
    c.user_channel_id = *user_channel_id;
    c.funding_outpoint = {*txid, *vout};
    // Recomputing the id from the outpoint ties the two together, so a record cannot name one
    // channel and point at another's funding output.
    if (c.channel_id != channel::channel_id_from_outpoint(c.funding_outpoint))
        return fail("the record holds a channel id that is not its funding outpoint's");
    if (*funding_sat == 0 || *funding_sat > bitcoin::MAX_MONEY)
        return fail("the record holds a funding amount out of range");
    c.funding_sat = *funding_sat;
    if (*format == FORMAT_STATIC_REMOTEKEY) {
        c.format = channel::CommitmentFormat::StaticRemoteKey;
    } else if (*format == FORMAT_ANCHORS) {
        c.format = channel::CommitmentFormat::Anchors;
    } else {
        return fail("the record holds an unknown commitment format " + std::to_string(*format));
    }
    if (*key_index >= bip32::HARDENED) return fail("the record holds a key index out of range");
    c.key_index = *key_index;
    // With FLAG_FUNDER at 1, a flags byte of 3 leaves 2 after the mask and is refused, so bits
    // with no meaning here are not silently dropped.
    if ((*flags & ~FLAG_FUNDER) != 0) return fail("the record holds unknown channel flags");
    c.is_funder = (*flags & FLAG_FUNDER) != 0;
    return c;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_record(const BackupRecord& record) {
    if (record.channels.size() > MAX_CHANNELS) return fail("too many channels for one backup record");
    // Checked before a byte is written, because write_channel narrows these sizes to one byte: a
    // 256-character address would get length 0 and shift everything after it.
    for (const auto& c : record.channels) {
        if (c.peer_addresses.size() > MAX_PEER_ADDRESSES)
            return fail("too many addresses for a peer in a backup record");
        for (const auto& address : c.peer_addresses)
            if (address.size() > MAX_ADDRESS_LENGTH) return fail("a peer address too long for a backup record");
    }
    ByteWriter out;
    out.write_u64_be(record.sequence);
    out.write_u16_be(static_cast<std::uint16_t>(record.channels.size()));
    for (const auto& c : record.channels) write_channel(out, c);
    return out.take();
}

Result<BackupRecord> decode_record(crypto::ByteView bytes) {
    ByteReader in(bytes);
    BackupRecord record;
    auto sequence = need(in.read_u64_be(), "its sequence number");
    if (!sequence) return std::unexpected(sequence.error());
    record.sequence = *sequence;
    auto count = need(in.read_u16_be(), "its channel count");
    if (!count) return std::unexpected(count.error());
    std::set<channel::ChannelId> seen;
    // A count of 0 gives an empty record, and 65535 still ends, since i stops on reaching it.
    for (std::uint16_t i = 0; i < *count; ++i) {
        auto c = read_channel(in);
        if (!c) return std::unexpected(c.error());
        if (!seen.insert(c->channel_id).second) return fail("the record lists a channel twice");
        record.channels.push_back(std::move(*c));
    }
    if (!in.empty()) return fail("the record has bytes after its last channel");
    return record;
}

}  // namespace ln::backup
