// Our backup at our peers: a new record each time the channels change (stored first), who gets
// it when, and how each returned copy is judged; none is ever taken in place of ours.
#include "backup/backup_channels.hpp"
#include "node/own_backup.hpp"

#include "../store/temp_folder.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ln;
using namespace ln::backup;

// The seed is one byte repeated 32 times, so equal fills give the same wallet and different fills
// give different ones; the tests below use 1 for our wallet and 2 for another's.
bip32::ExtendedPrivateKey master_of(std::uint8_t fill) {
    return bip32::ExtendedPrivateKey::from_seed(std::vector<std::uint8_t>(32, fill)).value();
}

BackupKey key_of(std::uint8_t fill) { return BackupKey::from_master(master_of(fill), Network::Regtest).value(); }

crypto::PublicKey node(std::uint8_t fill) {
    return crypto::PrivateKey::from_bytes(std::vector<std::uint8_t>(32, fill)).value().public_key();
}

// Everything that tells two channels apart comes from the fill: fill 3 gives a funding of 100003
// sat and key index 3, so a test can recognise a channel in the result by its key index.
channel::ChannelState state_with(std::uint8_t fill, channel::Phase phase) {
    channel::ChannelState s;
    s.phase = phase;
    s.peer = node(fill);
    s.funding_outpoint.txid.fill(fill);
    // The id is derived from the outpoint, so the txid has to be filled first; in the other order
    // every channel would get the same id.
    s.channel_id = channel::channel_id_from_outpoint(s.funding_outpoint);
    s.user_channel_id.fill(fill);
    s.funding_sat = 100'000 + fill;
    s.key_index = fill;
    s.format = channel::CommitmentFormat::Anchors;
    return s;
}

std::vector<BackupChannel> channels_of(std::initializer_list<std::uint8_t> fills) {
    std::vector<channel::ChannelState> states;
    for (auto fill : fills) states.push_back(state_with(fill, channel::Phase::Normal));
    // Pointers are taken only once the states are complete, because a push_back that reallocates
    // would leave earlier ones dangling.
    std::vector<const channel::ChannelState*> pointers;
    for (const auto& s : states) pointers.push_back(&s);
    return backup_channels(pointers, [](const crypto::PublicKey&) { return std::vector<std::string>{"127.0.0.1:9735"}; });
}

struct OwnBackupFixture : ::testing::Test {
    test::TempFolder folder;
    store::NodeStore store = store::NodeStore::open(folder.path()).value();
    // Members initialise in declaration order, and this one needs the store, which needs the
    // folder; keep the three in this sequence.
    OwnBackup backup = OwnBackup::load(store, key_of(1)).value();
    const crypto::PublicKey bob = node(20);

    //! Stores of the reloaded copies, which must outlive them.
    std::vector<std::unique_ptr<store::NodeStore>> reopened;

    //! What a restarted node would read.
    OwnBackup reloaded() {
        // Each store sits behind a pointer so that its address stays the same when the vector
        // grows. It opens the same folder as the running store, so it sees only what was written
        // there.
        reopened.push_back(std::make_unique<store::NodeStore>(store::NodeStore::open(folder.path()).value()));
        return OwnBackup::load(*reopened.back(), key_of(1)).value();
    }
};

TEST(BackupChannels, EveryChannelThatCanHoldMoneyOnceEachInItsCanonicalForm) {
    std::vector<channel::ChannelState> states = {
        state_with(3, channel::Phase::OnChain),     state_with(1, channel::Phase::Normal),
        state_with(2, channel::Phase::Closed),      state_with(4, channel::Phase::OpenSent),
        state_with(5, channel::Phase::DataLoss),    state_with(6, channel::Phase::FundingCreatedSent),
        state_with(7, channel::Phase::Forgotten),
    };
    std::vector<const channel::ChannelState*> pointers;
    for (const auto& s : states) pointers.push_back(&s);
    // Every peer gets the same seven strings. The leading space is trimmed, the entry without a
    // port and the repeated address are dropped, and of the five left the first four are kept, so
    // c.example:4 falls out.
    auto channels = backup_channels(pointers, [](const crypto::PublicKey&) {
        return std::vector<std::string>{" 10.0.0.1:9735", "no port", "10.0.0.1:9735", "[::1]:1", "a.example:2",
                                        "b.example:3", "c.example:4"};
    });
    std::vector<std::uint32_t> indices;
    for (const auto& c : channels) indices.push_back(c.key_index);
    // The list is ordered by channel id, not key index, so the indices are sorted before
    // comparing. Fills 2, 4 and 7 are missing because closed, merely requested and forgotten
    // channels are left out.
    std::sort(indices.begin(), indices.end());
    EXPECT_EQ(indices, (std::vector<std::uint32_t>{1, 3, 5, 6}));
    EXPECT_TRUE(std::is_sorted(channels.begin(), channels.end(),
                               [](const auto& a, const auto& b) { return a.channel_id < b.channel_id; }));
    EXPECT_EQ(channels[0].peer_addresses,
              (std::vector<std::string>{"10.0.0.1:9735", "[::1]:1", "a.example:2", "b.example:3"}));
    EXPECT_TRUE(decode_record(encode_record({1, channels}).value()));
}

TEST_F(OwnBackupFixture, ANewRecordEachTimeTheChannelsChangeStoredBeforeItIsSent) {
    // The result says whether a new record was made; having no channels at the start is no change.
    EXPECT_FALSE(backup.update({}).value());
    EXPECT_TRUE(backup.update(channels_of({1, 2})).value());
    EXPECT_FALSE(backup.update(channels_of({2, 1})).value());  // the same set
    EXPECT_EQ(backup.record().sequence, 1u);
    // Losing a channel counts as a change too, so this makes sequence 2.
    EXPECT_TRUE(backup.update(channels_of({2})).value());
    EXPECT_EQ(reloaded().record(), (BackupRecord{2, channels_of({2})}));
}

TEST_F(OwnBackupFixture, APeerGetsEachRecordOnceAfterItsInitOffersStorage) {
    ASSERT_TRUE(backup.update(channels_of({1})).value());
    EXPECT_FALSE(backup.on_connected(bob, false).value());
    EXPECT_TRUE(backup.status().empty());  // a peer that never offered storage leaves no trace
    EXPECT_TRUE(backup.on_connected(bob, true).value());
    // Only this call marks the record as delivered; it is stored, so the reloaded copy also
    // declines to send again.
    ASSERT_TRUE(backup.on_sent(bob));
    EXPECT_FALSE(backup.on_connected(bob, true).value());
    EXPECT_FALSE(reloaded().on_connected(bob, true).value());
    // Bob was last sent sequence 1 and ours is now 2, so he is due again.
    ASSERT_TRUE(backup.update(channels_of({1, 2})).value());
    EXPECT_TRUE(backup.on_connected(bob, true).value());
    EXPECT_EQ(backup.storage_peers(), std::vector<crypto::PublicKey>{bob});
    // One that stops offering it is still listed, as no longer keeping our backup.
    EXPECT_FALSE(backup.on_connected(bob, false).value());
    EXPECT_TRUE(backup.storage_peers().empty());
    EXPECT_FALSE(reloaded().status().at(0).offers_storage);
}

TEST_F(OwnBackupFixture, JudgesEachReturnedCopyAndNeverTakesOneOverOurs) {
    ASSERT_TRUE(backup.update(channels_of({1})).value());
    // The second update brings ours to sequence 2, leaving room for an older copy at 1, a
    // conflicting one at 2 with other channels, and a newer one at 5.
    ASSERT_TRUE(backup.update(channels_of({1, 2})).value());
    const BackupRecord ours = backup.record();
    const auto current = seal_backup(key_of(1), ours).value();
    auto tampered = current;
    tampered[500] ^= 1;
    // An empty rank means the blob could not be opened, so there was no record to compare; the
    // problem is matched as a substring.
    struct Case {
        const char* what;
        std::vector<std::uint8_t> blob;
        std::optional<CopyRank> rank;
        const char* problem;
        bool send_ours;
    } cases[] = {
        {"another wallet's", seal_backup(key_of(2), ours).value(), std::nullopt, "does not verify", true},
        {"cut short", std::vector<std::uint8_t>(current.begin(), current.begin() + 1000), std::nullopt, "1000 bytes",
         true},
        {"tampered", tampered, std::nullopt, "does not verify", true},
        {"an older version", seal_backup(key_of(1), {1, channels_of({1})}).value(), CopyRank::Older, "older", true},
        // Our store is behind: the peer's copy may list channels we lost, so it is left alone.
        {"in conflict", seal_backup(key_of(1), {2, channels_of({3})}).value(), CopyRank::Conflicting, "conflict",
         false},
        {"newer than ours", seal_backup(key_of(1), {5, channels_of({4})}).value(), CopyRank::Newer, "newer", false},
    };
    // Nothing here calls on_sent, so Bob stays due for our record and the answers in the loop
    // depend on the verdict alone.
    ASSERT_TRUE(backup.on_connected(bob, true).value());
    // The cases share one backup, and each verdict replaces the one before.
    for (const auto& c : cases) {
        auto finding = backup.on_retrieval(bob, c.blob).value();
        EXPECT_EQ(finding.rank, c.rank) << c.what;
        EXPECT_NE(finding.problem.find(c.problem), std::string::npos) << c.what << ": " << finding.problem;
        EXPECT_EQ(finding.send_ours, c.send_ours) << c.what;
        EXPECT_EQ(backup.record(), ours) << c.what;
        const auto stored = reloaded().status().at(0);
        EXPECT_EQ(stored.last_problem, finding.problem) << c.what;
        EXPECT_EQ(stored.keeps_later_copy, !c.send_ours) << c.what;
        // A peer keeping a later copy gets nothing of ours, not even after the next change.
        EXPECT_EQ(backup.on_connected(bob, true).value(), c.send_ours) << c.what;
        EXPECT_EQ(backup.storage_peers().size(), c.send_ours ? 1u : 0u) << c.what;
    }

    // The last case left Bob marked as keeping a later copy; a matching copy clears that mark and
    // the problem, and confirms sequence 2.
    auto finding = backup.on_retrieval(bob, current).value();
    EXPECT_EQ(finding.rank, CopyRank::Current);
    EXPECT_TRUE(finding.problem.empty());
    EXPECT_FALSE(finding.send_ours);
    EXPECT_EQ(reloaded().status().at(0).confirmed_sequence, ours.sequence);
    EXPECT_FALSE(reloaded().status().at(0).keeps_later_copy);
}

}  // namespace
