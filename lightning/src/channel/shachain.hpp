// The peer's revealed per-commitment secrets in the compact form of BOLT 3: one secret per
// count of trailing zero bits of the index (at most 49), from which every secret revealed so far
// can be derived again. Secrets must arrive in order, starting at FIRST_SECRET_INDEX and going
// down by one; each is checked against the stored ones it can derive, so a peer that stops
// revealing secrets of one seed is caught at once.
#pragma once

#include "channel/keys.hpp"
#include "crypto/hash.hpp"
#include "lightning/result.hpp"
#include "lightning/secure_memory.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace ln::channel {

class Shachain {
public:
    //! Buckets for 0 to 48 trailing zeros (index 0 counts as 48).
    static constexpr std::size_t BUCKET_COUNT = 49;
    //! The first byte of serialize()'s output.
    static constexpr std::uint8_t FORMAT_VERSION = 1;

    //! Stores the secret of `index`, which must be next_index(). Fails, storing nothing, on a
    //! secret of the wrong size, an index out of turn, after the last index (0), or when the
    //! secret does not derive the earlier ones it covers.
    Result<void> insert(std::uint64_t index, crypto::ByteView secret);

    //! The secret of any index already inserted (from FIRST_SECRET_INDEX down to the last one).
    Result<SecureBytes> lookup(std::uint64_t index) const;

    //! The index insert expects next, or nothing once index 0 has been stored.
    std::optional<std::uint64_t> next_index() const;
    //! The lowest index stored so far, or nothing while empty.
    std::optional<std::uint64_t> last_index() const;
    //! How many secrets have been inserted.
    std::uint64_t received() const { return received_; }

    //! Version byte, entry count, then per bucket from 0 up: the index (8 bytes, big-endian) and
    //! its secret. In wiping memory: it holds the peer's secrets.
    SecureBytes serialize() const;
    //! Reads serialize()'s form. Any other bytes fail with a message: unknown version, wrong
    //! length, entries that sequential inserts could not have left, or secrets that do not
    //! derive each other.
    static Result<Shachain> parse(crypto::ByteView bytes);

    bool operator==(const Shachain& other) const {
        return received_ == other.received_ && bucket_count_ == other.bucket_count_ && indexes_ == other.indexes_ &&
               secrets_ == other.secrets_;
    }

private:
    crypto::ByteView bucket_secret(std::size_t bucket) const;
    //! Checks `secret` (of `index`, kept in `bucket`) against the first `lower_bucket_count`
    //! buckets whose indexes it covers.
    Result<void> check_covered_buckets(std::size_t bucket, std::uint64_t index, crypto::ByteView secret,
                                       std::size_t lower_bucket_count) const;

    std::uint64_t received_ = 0;
    std::size_t bucket_count_ = 0;  // buckets 0..bucket_count_-1 are filled
    std::array<std::uint64_t, BUCKET_COUNT> indexes_{};
    SecureBytes secrets_ = SecureBytes(BUCKET_COUNT * 32);
};

}  // namespace ln::channel
