// Keeping our peers' backups: who may store, how much, how often, and for how long, across
// restarts (a restart is a provider loaded again from the same store).
#include "node/storage_provider.hpp"

#include "../store/temp_folder.hpp"
#include "store/sqlite.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ln;
using namespace ln::backup;
using Verdict = StorageProvider::Verdict;

// The fill repeated 32 times is the private key, so the same number gives the same peer in each
// call. It must not be 0, since an all-zero key is not a valid secp256k1 scalar and value() would
// have nothing to return.
crypto::PublicKey peer_of(std::uint8_t fill) {
    return crypto::PrivateKey::from_bytes(std::vector<std::uint8_t>(32, fill)).value().public_key();
}

// The fill tells one blob from another when it is read back; the size matters only to the limit
// test.
std::vector<std::uint8_t> blob_of(std::uint8_t fill, std::size_t size = 1000) {
    return std::vector<std::uint8_t>(size, fill);
}

struct ProviderFixture : ::testing::Test {
    // Declaration order counts: the folder must exist before the store opens in it, and the store
    // before the provider loads from it.
    test::TempFolder folder;
    store::NodeStore store = store::NodeStore::open(folder.path()).value();
    StorageProvider provider = StorageProvider::load(store).value();
    const crypto::PublicKey alice = peer_of(1);
    const crypto::PublicKey bob = peer_of(2);

    //! What a restarted node would hand back.
    std::optional<std::vector<std::uint8_t>> after_restart(const crypto::PublicKey& peer) {
        // A second store on the same folder sees only what was written to disk, while the
        // fixture's provider also answers from what it holds in memory. Comparing the two tells a
        // deferred blob from a stored one.
        auto reopened = store::NodeStore::open(folder.path()).value();
        return StorageProvider::load(reopened).value().retrieval_for(peer);
    }
};

TEST_F(ProviderFixture, KeepsUpToTheMessageLimitForChannelPeersOnly) {
    struct Case {
        const char* what;
        std::size_t size;
        bool has_channel;
        Verdict verdict;
    } cases[] = {
        {"a stranger", 100, false, Verdict::RefusedNoChannel},
        {"one byte past the limit", MAX_PEER_BLOB_SIZE + 1, true, Verdict::RefusedTooLarge},
        {"the largest allowed", MAX_PEER_BLOB_SIZE, true, Verdict::Stored},
    };
    std::uint8_t fill = 10;
    for (const auto& c : cases) {
        // A fresh peer for each case (fills 10, 11, 12) keeps the once-a-minute limit and earlier
        // blobs out of the next verdict.
        const auto peer = peer_of(fill++);
        EXPECT_EQ(provider.receive(peer, blob_of(7, c.size), c.has_channel, 1000).value(), c.verdict) << c.what;
        EXPECT_EQ(provider.retrieval_for(peer).has_value(), c.verdict == Verdict::Stored) << c.what;
        EXPECT_EQ(after_restart(peer).has_value(), c.verdict == Verdict::Stored) << c.what;
    }
    // Only the third case was stored; a refused blob must not leave an entry behind.
    EXPECT_EQ(provider.kept_count(), 1u);
}

TEST_F(ProviderFixture, WritesOncePerMinuteAndHandsBackTheLatest) {
    ASSERT_EQ(provider.receive(alice, blob_of(1), true, 1000).value(), Verdict::Stored);
    // 1030 and 1040 fall within 60 seconds of the write at 1000, so both wait in memory, the later
    // replacing the earlier.
    ASSERT_EQ(provider.receive(alice, blob_of(2), true, 1030).value(), Verdict::Deferred);
    ASSERT_EQ(provider.receive(alice, blob_of(3), true, 1040).value(), Verdict::Deferred);
    // Another peer's minute is its own.
    ASSERT_EQ(provider.receive(bob, blob_of(9), true, 1040).value(), Verdict::Stored);

    EXPECT_EQ(provider.retrieval_for(alice), blob_of(3));
    EXPECT_EQ(after_restart(alice), blob_of(1));
    // 1000 + 60: due time counts from the last write, not from the deferred arrivals.
    EXPECT_EQ(provider.next_due(), 1060);

    // One second early the flush still succeeds but writes nothing; at 1060 exactly it writes.
    ASSERT_TRUE(provider.flush_due(1059));
    EXPECT_EQ(after_restart(alice), blob_of(1));
    ASSERT_TRUE(provider.flush_due(1060));
    EXPECT_EQ(after_restart(alice), blob_of(3));
    EXPECT_EQ(provider.next_due(), std::nullopt);

    // A minute after the last write the next one goes straight to disk.
    EXPECT_EQ(provider.receive(alice, blob_of(4), true, 1120).value(), Verdict::Stored);
    // The flush at 1060 counted as a write, so 1120 is the first second at which a direct store is
    // allowed again.
    EXPECT_EQ(after_restart(alice), blob_of(4));
    EXPECT_EQ(after_restart(bob), blob_of(9));
}

TEST_F(ProviderFixture, KeepsABackupTwoWeeksOfBlocksAfterTheLastChannelFinished) {
    ASSERT_EQ(provider.receive(alice, blob_of(1), true, 1000).value(), Verdict::Stored);
    ASSERT_EQ(provider.receive(bob, blob_of(2), true, 1000).value(), Verdict::Stored);

    // The set names the peers that have a channel at that height; alice missing from the next one
    // starts her wait.
    ASSERT_TRUE(provider.on_tip(500, {alice, bob}));
    ASSERT_TRUE(provider.on_tip(600, {bob}));  // alice's last channel finished at 600
    ASSERT_TRUE(provider.on_tip(600 + RETENTION_BLOCKS - 1, {bob}));
    EXPECT_EQ(after_restart(alice), blob_of(1));

    // The mark survives a restart: the wait is counted from the first height seen without a channel.
    auto reopened_store = store::NodeStore::open(folder.path()).value();
    auto restarted = StorageProvider::load(reopened_store).value();
    // Exactly RETENTION_BLOCKS after 600 the backup goes, from disk as well. Had the mark been
    // lost in the restart, the count would begin at this height and alice's blob would still be
    // here.
    ASSERT_TRUE(restarted.on_tip(600 + RETENTION_BLOCKS, {bob}));
    EXPECT_EQ(restarted.retrieval_for(alice), std::nullopt);
    EXPECT_EQ(after_restart(alice), std::nullopt);
    EXPECT_EQ(restarted.retrieval_for(bob), blob_of(2));

    // A new channel with a peer whose channels had finished starts its wait over.
    ASSERT_TRUE(restarted.on_tip(3000, {}));
    ASSERT_TRUE(restarted.on_tip(3001, {bob}));
    ASSERT_TRUE(restarted.on_tip(3002, {}));
    // The mark from 3000 would have expired by this height; bob's blob stays because 3001 cleared
    // that mark and 3002 set a new one.
    ASSERT_TRUE(restarted.on_tip(3001 + RETENTION_BLOCKS, {}));
    EXPECT_EQ(restarted.retrieval_for(bob), blob_of(2));
    ASSERT_TRUE(restarted.on_tip(3002 + RETENTION_BLOCKS, {}));
    EXPECT_EQ(restarted.retrieval_for(bob), std::nullopt);
}

TEST_F(ProviderFixture, AFailedWriteKeepsTheLastStoredBlob) {
    ASSERT_EQ(provider.receive(alice, blob_of(1), true, 1000).value(), Verdict::Stored);
    {
        // The trigger fires on updates only, so alice needs the row stored above. The inner scope
        // closes this extra connection before the provider writes again.
        auto db = store::Database::open(folder.path() / store::NodeStore::FILE_NAME).value();
        ASSERT_TRUE(db.execute("CREATE TRIGGER refuse BEFORE UPDATE ON peer_backup BEGIN "
                               "SELECT RAISE(ABORT, 'the disk refused the write'); END"));
    }
    // 2000 is well over a minute after 1000, so the write is tried at once and its failure comes
    // back as an error, not a verdict. Memory must keep the old blob too, in step with the disk.
    EXPECT_FALSE(provider.receive(alice, blob_of(2), true, 2000));
    EXPECT_EQ(provider.retrieval_for(alice), blob_of(1));
    EXPECT_EQ(after_restart(alice), blob_of(1));
}

}  // namespace
