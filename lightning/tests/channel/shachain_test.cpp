// The compact store of the peer's per-commitment secrets: the BOLT 3 storage vectors (Appendix
// D), lookups, the end of the index range, and the stored form with its damaged variants.
#include "channel/shachain.hpp"
#include "channel/keys.hpp"
#include "encoding/hex.hpp"
#include "test_vectors.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace ln::channel;
using ln::channel::test::bolt3_key_vectors;
using ln::channel::test::unhex;

// Exercises the store that keeps a peer's per-commitment secrets in a few buckets instead of one
// by one. Secrets arrive from the highest index downwards, a new one must rederive those it
// covers, and lookups derive older secrets from the bucket covering them. The tests feed it
// secrets derived from one SEED, so a result can be compared with a fresh derivation. Others write
// the stored bytes by hand or damage them, which pins the layout: a version byte, an entry count,
// then 40 bytes an entry.
std::string hex_of(std::span<const std::uint8_t> bytes) { return ln::hex::encode(bytes); }

const std::vector<std::uint8_t> SEED(32, 0x5a);

ln::SecureBytes generated(std::uint64_t index) { return per_commitment_secret(SEED, index).value(); }

//! The store after the first `count` secrets of SEED.
Shachain filled(std::uint64_t count) {
    Shachain chain;
    // The store accepts just the index it expects next, so the secrets have to go in from
    // secret_index(0) on.
    for (std::uint64_t i = 0; i < count; ++i)
        chain.insert(secret_index(i), generated(secret_index(i))).value();
    return chain;
}

TEST(Shachain, StorageVectors) {
    for (const auto& t : bolt3_key_vectors()["storage"]) {
        SCOPED_TRACE(t["name"].get<std::string>());
        Shachain chain;
        for (const auto& step : t["inserts"]) {
            const auto index = step["index"].get<std::uint64_t>();
            const auto before = chain.serialize();
            const auto inserted = chain.insert(index, unhex(step["secret"]));
            if (step["ok"].get<bool>()) {
                ASSERT_TRUE(inserted) << index << ": " << inserted.error().message;
                continue;
            }
            ASSERT_FALSE(inserted) << index;
            // The wording tells a secret that contradicts the earlier ones from one refused for
            // its index or length.
            EXPECT_NE(inserted.error().message.find("do not come from one seed"), std::string::npos)
                << inserted.error().message;
            EXPECT_EQ(chain.serialize(), before) << "a refused secret changed the store";
            EXPECT_EQ(chain.next_index(), index);
        }
        // A vector ending in a refusal has a secret the store never took, so its lookups are left
        // out.
        if (t["inserts"].back()["ok"].get<bool>()) {
            for (const auto& step : t["inserts"]) {
                const auto found = chain.lookup(step["index"].get<std::uint64_t>());
                ASSERT_TRUE(found) << found.error().message;
                EXPECT_EQ(hex_of(*found), step["secret"].get<std::string>());
            }
        }
    }
}

TEST(Shachain, RefusesSecretsOutOfTurnOrOfTheWrongSize) {
    // Holds the indexes ending in F, E and D, so the next one due ends in C.
    Shachain chain = filled(3);
    const std::uint64_t next = secret_index(3);
    ASSERT_EQ(chain.next_index(), next);

    const auto repeated = chain.insert(secret_index(2), generated(secret_index(2)));
    ASSERT_FALSE(repeated);
    EXPECT_NE(repeated.error().message.find("expected the per-commitment secret for index"),
              std::string::npos);
    EXPECT_FALSE(chain.insert(next - 1, generated(next - 1)));  // skips one
    EXPECT_FALSE(chain.insert(next, std::vector<std::uint8_t>(31, 1)));
    // The refusals above must not count as received or move the next index, which is why the
    // correct secret still goes in afterwards.
    EXPECT_EQ(chain.received(), 3u);
    EXPECT_TRUE(chain.insert(next, generated(next)));
}

TEST(Shachain, LooksUpEveryReceivedSecretAndNothingLater) {
    Shachain chain;
    EXPECT_FALSE(chain.lookup(FIRST_SECRET_INDEX));
    EXPECT_FALSE(chain.last_index());
    // Bucket b takes the indexes with b trailing zero bits. At i = 1023 the index is 2^48 - 1024,
    // the first to end in ten of them.
    constexpr std::uint64_t COUNT = 1100;  // crosses bucket 10
    for (std::uint64_t i = 0; i < COUNT; ++i) {
        ASSERT_TRUE(chain.insert(secret_index(i), generated(secret_index(i))));
        // The newest and the oldest secrets are what the channel asks for most.
        EXPECT_EQ(hex_of(chain.lookup(secret_index(i)).value()), hex_of(generated(secret_index(i))));
        EXPECT_EQ(hex_of(chain.lookup(FIRST_SECRET_INDEX).value()), hex_of(generated(FIRST_SECRET_INDEX)));
    }
    // By now the low buckets have been overwritten many times, so older secrets have to be derived
    // from newer ones covering them.
    for (std::uint64_t i = 0; i < COUNT; ++i) {
        ASSERT_EQ(hex_of(chain.lookup(secret_index(i)).value()), hex_of(generated(secret_index(i)))) << i;
    }
    EXPECT_EQ(chain.last_index(), secret_index(COUNT - 1));
    const auto unrevealed = chain.lookup(secret_index(COUNT));
    ASSERT_FALSE(unrevealed);
    EXPECT_NE(unrevealed.error().message.find("has not revealed"), std::string::npos);
    EXPECT_FALSE(chain.lookup(FIRST_SECRET_INDEX + 1));
}

TEST(Shachain, StoredFormRoundTripsAfterEveryInsert) {
    Shachain chain;
    for (std::uint64_t i = 0; i <= 600; ++i) {
        // Serialized before insert i, so round 0 covers the empty store and round i one holding i
        // secrets.
        const auto bytes = chain.serialize();
        const auto parsed = Shachain::parse(bytes);
        ASSERT_TRUE(parsed) << i << ": " << parsed.error().message;
        ASSERT_EQ(parsed->serialize(), bytes) << i;
        ASSERT_EQ(parsed->next_index(), chain.next_index());
        if (i > 0) {
            const std::uint64_t oldest_half = secret_index(i / 2);
            EXPECT_EQ(hex_of(parsed->lookup(oldest_half).value()), hex_of(generated(oldest_half)));
        }
        // The reloaded store goes on checking and accepting where the original left off.
        Shachain reloaded = *parsed;
        ASSERT_TRUE(reloaded.insert(secret_index(i), generated(secret_index(i))));
        chain.insert(secret_index(i), generated(secret_index(i))).value();
    }
}

// The last secrets of a channel: the store of every index down to 1 holds 2^b in bucket b.
TEST(Shachain, ReachesIndexZeroAndStops) {
    // Built by hand because reaching this state by inserts would take 2^48 - 1 of them. The two
    // header bytes are the version and the number of entries.
    ln::SecureBytes bytes{Shachain::FORMAT_VERSION, 48};
    for (std::uint64_t bucket = 0; bucket < 48; ++bucket) {
        // The lowest index with this many trailing zeros, hence the last its bucket received on
        // the way down.
        const std::uint64_t index = std::uint64_t{1} << bucket;
        for (int shift = 56; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<std::uint8_t>(index >> shift));
        const auto secret = generated(index);
        bytes.insert(bytes.end(), secret.begin(), secret.end());
    }
    auto chain = Shachain::parse(bytes);
    ASSERT_TRUE(chain) << chain.error().message;
    ASSERT_EQ(chain->next_index(), 0u);
    // The bucket of the highest set bit answers: 3 comes from index 2, 0x123456789abc from 2^44,
    // and the first index from 2^47.
    for (std::uint64_t index :
         {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{0x123456789abc}, FIRST_SECRET_INDEX}) {
        EXPECT_EQ(hex_of(chain->lookup(index).value()), hex_of(generated(index))) << index;
    }
    auto wrong_last = generated(0);
    // Index 0 covers all the others, so one flipped bit yields secrets that disagree with the
    // buckets.
    wrong_last[0] ^= 1;
    EXPECT_FALSE(chain->insert(0, wrong_last));
    ASSERT_TRUE(chain->insert(0, generated(0)));
    EXPECT_FALSE(chain->next_index());
    EXPECT_EQ(chain->received(), FIRST_SECRET_INDEX + 1);
    // Index 0 has no set bit, so its derivation flips and hashes nothing and gives the seed
    // itself.
    EXPECT_EQ(hex_of(chain->lookup(0).value()), hex_of(SEED));
    EXPECT_FALSE(chain->insert(0, generated(0)));
    const auto reparsed = Shachain::parse(chain->serialize());
    ASSERT_TRUE(reparsed) << reparsed.error().message;
    EXPECT_EQ(hex_of(reparsed->lookup(0x0f0f0f0f0f0f).value()), hex_of(generated(0x0f0f0f0f0f0f)));
}

TEST(Shachain, DamagedStoredFormsAreRefused) {
    // Eight secrets: buckets 0..3 hold the indexes ending in 9, A, C and 8.
    const ln::SecureBytes good = filled(8).serialize();
    ASSERT_EQ(good.size(), 2u + 4 * 40);
    auto changed = [&](auto edit) {
        ln::SecureBytes bytes = good;
        edit(bytes);
        return bytes;
    };
    // Offset 10, past the header and the first index. Adding 3 * 40 reaches the secret of bucket
    // 3, from which those in buckets 0 to 2 are derived, so a change at either place breaks their
    // agreement.
    constexpr std::size_t FIRST_SECRET = 2 + 8;
    const struct {
        const char* name;
        ln::SecureBytes bytes;
        const char* words;
    } cases[] = {
        {"empty", {}, "empty"},
        {"unknown version", changed([](auto& b) { b[0] = 2; }), "version 2"},
        {"no count", {Shachain::FORMAT_VERSION}, "entry count"},
        {"too many entries", changed([](auto& b) { b[1] = 50; }), "at most 49"},
        {"truncated", changed([](auto& b) { b.pop_back(); }), "bytes"},
        {"trailing byte", changed([](auto& b) { b.push_back(0); }), "bytes"},
        {"entries missing", changed([](auto& b) {
             // The size fits two entries, so the length is not at fault. But indexes ending in 9
             // and A mean seven secrets were received, and those leave an entry for C as well.
             b[1] = 2;
             b.resize(2 + 2 * 40);
         }),
         "not those of the indexes"},
        {"index above 48 bits", changed([](auto& b) { b[2] = 0x01; }), "above 48 bits"},
        {"index moved", changed([](auto& b) { b[9] ^= 0x02; }), "not those of the indexes"},
        {"bucket secret changed", changed([](auto& b) { b[FIRST_SECRET] ^= 0x80; }),
         "do not come from one seed"},
        {"covering secret changed", changed([](auto& b) { b[FIRST_SECRET + 3 * 40] ^= 0x01; }),
         "do not come from one seed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = Shachain::parse(c.bytes);
        ASSERT_FALSE(parsed);
        EXPECT_NE(parsed.error().message.find(c.words), std::string::npos) << parsed.error().message;
    }
    // The unedited bytes must parse, or the refusals above would prove nothing about the edits.
    EXPECT_TRUE(Shachain::parse(good));
    const auto empty = Shachain::parse(Shachain().serialize());
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ(empty->next_index(), FIRST_SECRET_INDEX);
}

}  // namespace
