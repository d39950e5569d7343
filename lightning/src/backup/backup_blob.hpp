// A backup record as a peer stores it: encrypted and authenticated under the backup key, padded
// to the most a peer stores (65 531 bytes) so its size says nothing about how many channels we
// have, and tagged with the blob's format. Opening tells apart what a peer may hand back: a copy
// of ours, one cut short, one altered or written under another phrase.
#pragma once

#include "backup/backup_key.hpp"
#include "backup/backup_record.hpp"
#include "crypto/hash.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace ln::backup {

//! What a peer stores for us at most, and what every blob of ours measures.
inline constexpr std::size_t BLOB_SIZE = 65531;
//! The first byte of each blob; a later layout takes the next number.
inline constexpr std::uint8_t BLOB_FORMAT = 1;
//! Room for the record after the format byte, the nonce, the record's length and the tag.
inline constexpr std::size_t BLOB_NONCE_SIZE = 12;
inline constexpr std::size_t RECORD_ROOM = BLOB_SIZE - 1 - BLOB_NONCE_SIZE - 4 - 16;

//! Why a blob was refused.
enum class BlobFault {
    WrongSize,     //!< not BLOB_SIZE bytes: cut short or not ours
    UnknownFormat, //!< a first byte this build does not read
    NotAuthentic,  //!< the tag does not verify: altered, or sealed under another phrase's key
    Malformed,     //!< authentic, yet the record inside does not read (a bug of ours)
};

struct BlobRefusal {
    BlobFault fault = BlobFault::Malformed;
    std::string message;
};

//! Encrypts `record` under `key` with a fresh nonce. Fails when the record does not fit in
//! RECORD_ROOM (several hundred channels) or breaks a record limit.
Result<std::vector<std::uint8_t>> seal_backup(const BackupKey& key, const BackupRecord& record);

//! Checks and decrypts a blob a peer returned.
std::expected<BackupRecord, BlobRefusal> open_backup(const BackupKey& key, crypto::ByteView blob);

//! How a copy a peer returned stands against the record we hold.
enum class CopyRank {
    Current,      //!< the same record
    Older,        //!< an earlier record of ours: the peer missed an update
    Newer,        //!< a later record than ours: our store is behind (restored from an old copy)
    Conflicting,  //!< our sequence number with other content: never trusted over ours
};
CopyRank rank_copy(const BackupRecord& ours, const BackupRecord& theirs);

std::string describe(CopyRank rank);

}  // namespace ln::backup
