/*
 * Turns a backup record into one fixed-size encrypted blob and back. seal_backup lays the bytes
 * out as format, nonce, then the ciphertext of a length, the record and zero padding; open_backup
 * checks size, format and tag, in that order, before it reads the length from the plaintext. Both
 * build the same associated data, so changing that text or the layout makes stored blobs
 * unreadable. rank_copy then weighs an opened record against ours.
 */
#include "backup/backup_blob.hpp"

#include "crypto/chacha20_poly1305.hpp"
#include "crypto/random.hpp"
#include "encoding/byte_writer.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace ln::backup {
namespace {

// The associated data ties a blob to its purpose and format: a ciphertext made for anything
// else under a related key never opens as a backup.
std::vector<std::uint8_t> associated_data(std::uint8_t format) {
    constexpr std::string_view PURPOSE = "korvalt peer storage backup";
    std::vector<std::uint8_t> ad(PURPOSE.begin(), PURPOSE.end());
    // The format byte travels outside the ciphertext; binding it here makes the tag fail if it is
    // changed.
    ad.push_back(format);
    return ad;
}

std::unexpected<BlobRefusal> refuse(BlobFault fault, std::string message) {
    return std::unexpected(BlobRefusal{fault, std::move(message)});
}

}  // namespace

Result<std::vector<std::uint8_t>> seal_backup(const BackupKey& key, const BackupRecord& record) {
    auto encoded = encode_record(record);
    if (!encoded) return std::unexpected(encoded.error());
    // RECORD_ROOM is 65531 - 1 - 12 - 4 - 16 = 65498 bytes. Without this check the resize below
    // would cut a longer record short instead of padding it.
    if (encoded->size() > RECORD_ROOM)
        return fail("the backup of " + std::to_string(record.channels.size()) +
                    " channels does not fit in what a peer stores");

    ByteWriter padded;
    padded.write_u32_be(static_cast<std::uint32_t>(encoded->size()));
    padded.write_bytes(*encoded);
    std::vector<std::uint8_t> plaintext = padded.take();
    plaintext.resize(RECORD_ROOM + 4, 0);

    // Reusing a nonce under the same key would break ChaCha20-Poly1305, so each sealing draws a
    // new one; the blob carries it in clear for open_backup.
    std::array<std::uint8_t, BLOB_NONCE_SIZE> nonce{};
    crypto::secure_random_bytes(nonce);
    auto sealed = crypto::chacha20_poly1305_encrypt(key.bytes(), nonce, associated_data(BLOB_FORMAT), plaintext);

    std::vector<std::uint8_t> blob;
    blob.reserve(BLOB_SIZE);
    blob.push_back(BLOB_FORMAT);
    blob.insert(blob.end(), nonce.begin(), nonce.end());
    blob.insert(blob.end(), sealed.begin(), sealed.end());
    return blob;
}

std::expected<BackupRecord, BlobRefusal> open_backup(const BackupKey& key, crypto::ByteView blob) {
    if (blob.size() != BLOB_SIZE)
        return refuse(BlobFault::WrongSize, "a backup of " + std::to_string(blob.size()) + " bytes instead of " +
                                                std::to_string(BLOB_SIZE));
    if (blob[0] != BLOB_FORMAT)
        return refuse(BlobFault::UnknownFormat, "a backup of unknown format " + std::to_string(blob[0]));
    const auto nonce = blob.subspan(1, BLOB_NONCE_SIZE);
    auto plaintext = crypto::chacha20_poly1305_decrypt(key.bytes(), nonce, associated_data(blob[0]),
                                                       blob.subspan(1 + BLOB_NONCE_SIZE));
    if (!plaintext)
        return refuse(BlobFault::NotAuthentic, "a backup that does not verify under our key (altered, or "
                                               "another wallet's)");

    // The size check fixed the plaintext at 65502 bytes, so the four length bytes exist; 00 00 01
    // 2C reads as 300, which leaves 65198 bytes of padding.
    const std::span<const std::uint8_t> bytes(*plaintext);
    const std::size_t length = (std::size_t{bytes[0]} << 24) | (std::size_t{bytes[1]} << 16) |
                               (std::size_t{bytes[2]} << 8) | std::size_t{bytes[3]};
    // Keeps both subspan calls below in range: 4 + 65498 = 65502 at most, where the padding is
    // empty.
    if (length > RECORD_ROOM) return refuse(BlobFault::Malformed, "a backup whose record overruns it");
    const auto padding = bytes.subspan(4 + length);
    if (!std::all_of(padding.begin(), padding.end(), [](std::uint8_t b) { return b == 0; }))
        return refuse(BlobFault::Malformed, "a backup with bytes in its padding");
    auto record = decode_record(bytes.subspan(4, length));
    if (!record) return refuse(BlobFault::Malformed, "a backup whose record does not read: " + record.error().message);
    return std::move(*record);
}

CopyRank rank_copy(const BackupRecord& ours, const BackupRecord& theirs) {
    if (theirs.sequence < ours.sequence) return CopyRank::Older;
    if (theirs.sequence > ours.sequence) return CopyRank::Newer;
    // Equality compares channels in order, so both records need the order backup_channels gives,
    // or the same set would rank as conflicting.
    return theirs == ours ? CopyRank::Current : CopyRank::Conflicting;
}

std::string describe(CopyRank rank) {
    switch (rank) {
        case CopyRank::Current: return "current";
        case CopyRank::Older: return "older than ours";
        case CopyRank::Newer: return "newer than ours";
        case CopyRank::Conflicting: return "in conflict with ours";
    }
    return "unknown";
}

}  // namespace ln::backup
