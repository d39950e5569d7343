// Two of our nodes keep each other's channel backups (peer storage): each sends its record once
// the channel exists, and each hands the other's back after a reconnection, from its store after
// a restart, where the owner finds it current.
#include "regtest_nodes.hpp"

namespace ln {
namespace {

using namespace std::chrono_literals;

class PeerStorageOnRegtest : public test::NodesOnRegtest {
protected:
    //! `n`'s backup status once `pred` holds for its one peer.
    template <class Pred>
    std::optional<BackupStatus> backup_when(test::TestNode& n, Pred pred) {
        std::optional<BackupStatus> found;
        test::eventually(
            [&] {
                auto status = n->backup_status();
                if (!status || status->peers.size() != 1 || !pred(*status, status->peers[0])) return false;
                found = *status;
                return true;
            },
            30s);
        return found;
    }
};

TEST_F(PeerStorageOnRegtest, EachSideKeepsTheOthersBackupAndHandsItBackAfterARestart) {
    open_usable_channel(300'000, 20'000'000);

    const auto sent = [](const BackupStatus& s, const BackupPeerDetails& p) {
        return s.channels == 1 && p.offers_storage && p.sent_version == s.version;
    };
    auto alices = backup_when(alice, sent);
    ASSERT_TRUE(alices) << "Alice never sent her backup to Bob";
    EXPECT_EQ(alices->peers[0].node_id, bob->node_id());
    EXPECT_EQ(alices->peers[0].confirmed_version, std::nullopt);  // nothing came back yet
    ASSERT_TRUE(backup_when(bob, sent)) << "Bob never sent his backup to Alice";

    // Bob restarts: what he kept for Alice comes from his store, and hers from Alice's memory.
    start(bob);
    const auto confirmed = [](const BackupStatus& s, const BackupPeerDetails& p) {
        return s.version > 0 && p.confirmed_version == s.version && !p.last_problem;
    };
    auto alice_after = backup_when(alice, confirmed);
    ASSERT_TRUE(alice_after) << "Bob did not hand back Alice's current backup";
    EXPECT_EQ(alice_after->version, alices->version);
    ASSERT_TRUE(backup_when(bob, confirmed)) << "Alice did not hand back Bob's current backup";
}

}  // namespace
}  // namespace ln
