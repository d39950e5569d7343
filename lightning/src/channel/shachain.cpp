/*
 * Keeps the secrets a peer reveals for its old commitments in 49 buckets and derives the others
 * from them on request. Indexes count down, and a secret whose index ends in b zero bits can
 * derive those of the indexes that differ from it only in these b bits. insert puts a secret into
 * the bucket of its zero count after checking it against the lower buckets, and lookup searches
 * the buckets for one that covers the index. serialize writes the filled buckets; parse rebuilds
 * the counters from the lowest index and repeats the derivation checks, so a loaded chain meets
 * the same rules as one built by insert.
 */
#include "channel/shachain.hpp"

#include "channel/keys.hpp"
#include "encoding/byte_reader.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <bit>
#include <string>

namespace ln::channel {

namespace {

// One serialized bucket: the index in 8 bytes, then its secret.
constexpr std::size_t ENTRY_SIZE = 8 + SECRET_SIZE;
constexpr std::size_t HEADER_SIZE = 2;  // version, entry count

//! Where BOLT 3 keeps the secret of an index: its count of trailing zeros (48 for index 0).
std::size_t bucket_of(std::uint64_t index) {
    // countr_zero gives 64 for a zero value, which lies beyond the last bucket, so index 0 is
    // mapped by hand.
    return index == 0 ? 48 : static_cast<std::size_t>(std::countr_zero(index));
}

//! True when the secret stored for `bucket_index` (in `bucket`) can derive the one of `index`:
//! the two indexes agree above the bucket's trailing zeros.
bool covers(std::size_t bucket, std::uint64_t bucket_index, std::uint64_t index) {
    // For bucket 2 the mask clears the low two bits, so a stored index 12 covers 12 to 15: 14
    // masked is 12, while 16 stays 16.
    const std::uint64_t prefix_mask = ~((std::uint64_t{1} << bucket) - 1);
    return (index & prefix_mask) == bucket_index;
}

//! The index in `bucket` after inserting every index from FIRST_SECRET_INDEX down to `lowest`:
//! the smallest index not below `lowest` with exactly `bucket` trailing zeros, if there is one.
std::optional<std::uint64_t> expected_bucket_index(std::uint64_t lowest, std::size_t bucket) {
    // Index 0 is alone in bucket 48, so that bucket is filled only when the sequence has run to
    // its end.
    if (bucket == 48) return lowest == 0 ? std::optional<std::uint64_t>(0) : std::nullopt;
    const std::uint64_t step = std::uint64_t{1} << bucket;
    const std::uint64_t period = step << 1;
    // Indexes with exactly `bucket` trailing zeros are step, step + period, step + 2 * period and
    // so on. For lowest 5 and bucket 1, step is 2 and period 4: (5 - 2 + 3) / 4 * 4 + 2 = 6.
    // Taking `step` directly when lowest is not above it keeps the unsigned subtraction from
    // wrapping.
    const std::uint64_t index = lowest <= step ? step : (lowest - step + period - 1) / period * period + step;
    // The sequence starts at FIRST_SECRET_INDEX, so a result above it means that no insert has
    // reached this bucket yet.
    if (index > FIRST_SECRET_INDEX) return std::nullopt;
    return index;
}

}  // namespace

crypto::ByteView Shachain::bucket_secret(std::size_t bucket) const {
    // A view into secrets_, not a copy: it shows the new secret once insert overwrites the bucket.
    return crypto::ByteView(secrets_).subspan(bucket * SECRET_SIZE, SECRET_SIZE);
}

Result<void> Shachain::check_covered_buckets(std::size_t bucket, std::uint64_t index, crypto::ByteView secret,
                                             std::size_t lower_bucket_count) const {
    for (std::size_t lower = 0; lower < lower_bucket_count; ++lower) {
        // A lower bucket may have moved on to an index outside this one's range. With secrets down
        // to index 5, bucket 2 holds 12, which covers 12 to 15, and bucket 1 holds 6, so that pair
        // has nothing to compare.
        if (!covers(bucket, index, indexes_[lower])) continue;
        const SecureBytes derived = derive_secret(secret, static_cast<unsigned>(bucket), indexes_[lower]);
        // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing tells nothing
        // about a stored secret.
        if (CRYPTO_memcmp(derived.data(), bucket_secret(lower).data(), SECRET_SIZE) != 0) {
            return fail("the per-commitment secret for index " + std::to_string(index) +
                        " does not derive the one received for index " + std::to_string(indexes_[lower]) +
                        ": the peer's secrets do not come from one seed");
        }
    }
    return {};
}

Result<void> Shachain::insert(std::uint64_t index, crypto::ByteView secret) {
    if (secret.size() != SECRET_SIZE) {
        return fail("a per-commitment secret must be 32 bytes, not " + std::to_string(secret.size()));
    }
    // The checks from here on run before the first write, so a refused secret leaves the chain as
    // it was.
    const auto expected = next_index();
    if (!expected) return fail("every per-commitment secret has been received already");
    if (index != *expected) {
        return fail("expected the per-commitment secret for index " + std::to_string(*expected) +
                    ", got index " + std::to_string(index));
    }
    const std::size_t bucket = bucket_of(index);
    // Sequential inserts have filled every lower bucket, and each holds an index this one covers.
    if (auto checked = check_covered_buckets(bucket, index, secret, std::min(bucket, bucket_count_));
        !checked) {
        return checked;
    }
    // The secret replaced here stays derivable: when 5 replaces 7 in bucket 0, the 6 stored in
    // between in bucket 1 covers 6 and 7.
    indexes_[bucket] = index;
    std::copy(secret.begin(), secret.end(),
              secrets_.begin() + static_cast<std::ptrdiff_t>(bucket * SECRET_SIZE));
    bucket_count_ = std::max(bucket_count_, bucket + 1);
    ++received_;
    return {};
}

Result<SecureBytes> Shachain::lookup(std::uint64_t index) const {
    if (index > FIRST_SECRET_INDEX)
        return fail("per-commitment secret index " + std::to_string(index) + " is above 48 bits");
    const auto last = last_index();
    // Indexes go down, so those already revealed are the ones at or above the last; a lower index
    // belongs to a commitment not yet revoked.
    if (!last || index < *last) {
        return fail("the peer has not revealed the per-commitment secret for index " + std::to_string(index) +
                    " yet");
    }
    // With secrets stored down to index 5, a lookup of 13 passes bucket 0 (5) and bucket 1 (6) and
    // is derived from bucket 2, whose 12 covers it.
    for (std::size_t bucket = 0; bucket < bucket_count_; ++bucket) {
        if (covers(bucket, indexes_[bucket], index)) {
            return derive_secret(bucket_secret(bucket), static_cast<unsigned>(bucket), index);
        }
    }
    return fail("no stored secret derives the per-commitment secret for index " + std::to_string(index));
}

std::optional<std::uint64_t> Shachain::next_index() const {
    // The indexes run from FIRST_SECRET_INDEX to 0, one more than FIRST_SECRET_INDEX in number, so
    // a count above it means index 0 is stored.
    if (received_ > FIRST_SECRET_INDEX) return std::nullopt;
    return FIRST_SECRET_INDEX - received_;
}

std::optional<std::uint64_t> Shachain::last_index() const {
    if (received_ == 0) return std::nullopt;
    // After one insert this is FIRST_SECRET_INDEX itself.
    return FIRST_SECRET_INDEX + 1 - received_;
}

SecureBytes Shachain::serialize() const {
    // Sized once and written in place, so no copy of a secret is left behind by a reallocation.
    SecureBytes out(HEADER_SIZE + bucket_count_ * ENTRY_SIZE);
    out[0] = FORMAT_VERSION;
    out[1] = static_cast<std::uint8_t>(bucket_count_);
    auto position = out.begin() + HEADER_SIZE;
    for (std::size_t bucket = 0; bucket < bucket_count_; ++bucket) {
        for (int shift = 56; shift >= 0; shift -= 8)
            *position++ = static_cast<std::uint8_t>(indexes_[bucket] >> shift);
        const auto secret = bucket_secret(bucket);
        position = std::copy(secret.begin(), secret.end(), position);
    }
    return out;
}

Result<Shachain> Shachain::parse(crypto::ByteView bytes) {
    ByteReader reader(bytes);
    const auto version = reader.read_u8();
    if (!version) return fail("stored per-commitment secrets are empty");
    if (*version != FORMAT_VERSION) {
        return fail("stored per-commitment secrets have unknown format version " + std::to_string(*version));
    }
    const auto count = reader.read_u8();
    if (!count) return fail("stored per-commitment secrets end before their entry count");
    if (*count > BUCKET_COUNT) {
        return fail("stored per-commitment secrets claim " + std::to_string(*count) +
                    " entries, at most 49 exist");
    }
    // An exact length match here is what lets the loop below call value() on each read without
    // testing it.
    if (reader.remaining() != *count * ENTRY_SIZE) {
        return fail("stored per-commitment secrets have " + std::to_string(bytes.size()) + " bytes, " +
                    std::to_string(HEADER_SIZE + *count * ENTRY_SIZE) + " expected for " +
                    std::to_string(*count) + " entries");
    }

    Shachain chain;
    for (std::size_t bucket = 0; bucket < *count; ++bucket) {
        chain.indexes_[bucket] = reader.read_u64_be().value();
        const auto secret = reader.read_bytes(SECRET_SIZE).value();
        std::copy(secret.begin(), secret.end(),
                  chain.secrets_.begin() + static_cast<std::ptrdiff_t>(bucket * SECRET_SIZE));
    }
    // Without entries, min_element would point at the default index 0, and an empty chain would be
    // judged as one that had received everything.
    if (*count == 0) return chain;

    const std::uint64_t lowest = *std::min_element(chain.indexes_.begin(), chain.indexes_.begin() + *count);
    if (std::any_of(chain.indexes_.begin(), chain.indexes_.begin() + *count,
                    [](std::uint64_t index) { return index > FIRST_SECRET_INDEX; })) {
        return fail("stored per-commitment secrets hold an index above 48 bits");
    }
    // The lowest index alone fixes which buckets are filled and with what. The loop runs over all
    // 49, so a missing bucket is caught as well as a surplus one. If the lowest is
    // FIRST_SECRET_INDEX - 2, just bucket 0 (that index) and bucket 1 (FIRST_SECRET_INDEX - 1) may
    // be present.
    for (std::size_t bucket = 0; bucket < BUCKET_COUNT; ++bucket) {
        const auto expected = expected_bucket_index(lowest, bucket);
        const bool stored = bucket < *count;
        if (expected.has_value() != stored || (stored && chain.indexes_[bucket] != *expected)) {
            return fail("stored per-commitment secrets are not those of the indexes down to " +
                        std::to_string(lowest));
        }
    }
    chain.bucket_count_ = *count;
    // The inverse of last_index(): the count is not stored but follows from the lowest index.
    chain.received_ = FIRST_SECRET_INDEX + 1 - lowest;
    // Bucket 0 has no lower bucket to derive, so the check starts at 1.
    for (std::size_t bucket = 1; bucket < *count; ++bucket) {
        auto checked =
            chain.check_covered_buckets(bucket, chain.indexes_[bucket], chain.bucket_secret(bucket), bucket);
        if (!checked)
            return fail("stored per-commitment secrets are inconsistent: " + checked.error().message);
    }
    return chain;
}

}  // namespace ln::channel
