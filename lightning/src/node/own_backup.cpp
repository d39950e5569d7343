/*
 * Holds our numbered channel record and one status per peer in memory, and writes each change to
 * the store before memory takes it, so a failed write leaves the old values in force. load() reads
 * both back at start; update() raises the sequence, and on_connected() compares it with what a
 * peer was last sent to tell whether that peer is due the record. on_retrieval() ranks the copy a
 * peer returns and may flag that peer, which on_connected() and storage_peers() then leave out.
 */
#include "node/own_backup.hpp"

namespace ln::backup {

Result<OwnBackup> OwnBackup::load(store::NodeStore& store, BackupKey key) {
    OwnBackup backup(store, std::move(key));
    auto stored = store.own_backup();
    if (!stored) return fail("could not read our backup record: " + stored.error().message);
    if (*stored) {
        auto record = decode_record((*stored)->record);
        if (!record) return fail("the node store holds a backup record that does not read: " + record.error().message);
        // The row's own sequence column is the one that counts, whatever the decoded bytes gave.
        record->sequence = (*stored)->sequence;
        backup.record_ = std::move(*record);
    }
    auto peers = store.load_backup_peers();
    if (!peers) return fail("could not read which peers keep our backup: " + peers.error().message);
    for (const auto& row : *peers) {
        auto peer = crypto::PublicKey::parse(row.node_id);
        // One malformed row fails the whole load instead of being skipped, so no peer's state is
        // dropped silently.
        if (!peer) return fail("the node store holds a backup peer with a malformed id");
        backup.peers_[*peer] =
            BackupPeerStatus{*peer, row.offers_storage, row.sent_sequence, row.confirmed_sequence, row.last_problem,
                             row.keeps_later_copy};
    }
    return backup;
}

Result<void> OwnBackup::save_record(BackupRecord record) {
    auto bytes = encode_record(record);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto saved = store_->save_own_backup({record.sequence, std::move(*bytes)}); !saved) return saved;
    record_ = std::move(record);
    return {};
}

Result<bool> OwnBackup::update(std::vector<BackupChannel> channels) {
    // Without a change the sequence stays, so peers already sent it remain up to date. If the
    // record is at 7 and the set differs, it becomes 8, and a peer whose sent_sequence is 7 is due
    // again when it next connects.
    if (channels == record_.channels) return false;
    BackupRecord next{record_.sequence + 1, std::move(channels)};
    if (auto saved = save_record(std::move(next)); !saved) return std::unexpected(saved.error());
    return true;
}

// An unknown peer gets a blank entry in memory only; its row appears with the next save_peer().
// The reference stays valid while other peers are added, since a std::map does not move its
// entries.
BackupPeerStatus& OwnBackup::peer_status(const crypto::PublicKey& peer) {
    auto [it, inserted] = peers_.try_emplace(peer);
    if (inserted) it->second.peer = peer;
    return it->second;
}

Result<void> OwnBackup::save_peer(const BackupPeerStatus& status) {
    const auto& id = status.peer.bytes();
    return store_->save_backup_peer({std::vector<std::uint8_t>(id.begin(), id.end()), status.offers_storage,
                                     status.sent_sequence, status.confirmed_sequence, status.last_problem,
                                     status.keeps_later_copy});
}

Result<bool> OwnBackup::on_connected(const crypto::PublicKey& peer, bool offers_storage) {
    // Peers that never offered storage are not worth a row each (gossip peers come and go).
    if (!offers_storage && !peers_.contains(peer)) return false;
    auto& status = peer_status(peer);
    if (status.offers_storage != offers_storage) {
        BackupPeerStatus next = status;
        next.offers_storage = offers_storage;
        if (auto saved = save_peer(next); !saved) return std::unexpected(saved.error());
        status = std::move(next);
    }
    // An empty sent_sequence is unequal to any number, so a peer that was never sent the record is
    // due it.
    return offers_storage && !status.keeps_later_copy && status.sent_sequence != record_.sequence;
}

// Marks the peer with the sequence held at this moment, so call it before any further update();
// otherwise the peer would count as having a record it was not sent.
Result<void> OwnBackup::on_sent(const crypto::PublicKey& peer) {
    BackupPeerStatus next = peer_status(peer);
    next.sent_sequence = record_.sequence;
    if (auto saved = save_peer(next); !saved) return saved;
    peer_status(peer) = std::move(next);
    return {};
}

Result<RetrievalFinding> OwnBackup::on_retrieval(const crypto::PublicKey& peer, crypto::ByteView blob) {
    RetrievalFinding finding;
    BackupPeerStatus next = peer_status(peer);
    auto copy = open_backup(key_, blob);
    if (!copy) {
        finding.problem = "returned " + copy.error().message;
        finding.send_ours = true;
        next.keeps_later_copy = false;  // whatever it kept is gone
    } else {
        finding.rank = rank_copy(record_, *copy);
        const std::string numbers =
            " (sequence " + std::to_string(copy->sequence) + ", ours " + std::to_string(record_.sequence) + ")";
        // Cleared before the ranks are told apart, so only the two later-copy cases below set it
        // again.
        next.keeps_later_copy = false;
        switch (*finding.rank) {
            // Only a current copy moves confirmed_sequence; in the other cases the last confirmed
            // number stands.
            case CopyRank::Current: next.confirmed_sequence = record_.sequence; break;
            case CopyRank::Older:
                finding.problem = "returned an older copy of our backup" + numbers;
                finding.send_ours = true;
                break;
            case CopyRank::Newer:
                finding.problem = "returned a newer copy of our backup than this node holds" + numbers +
                                  ": this node's store is behind; the peer's copy is left there for recovery";
                next.keeps_later_copy = true;
                break;
            case CopyRank::Conflicting:
                finding.problem = "returned a copy of our backup in conflict with ours" + numbers +
                                  ": this node's store is behind; the peer's copy is left there for recovery";
                next.keeps_later_copy = true;
                break;
        }
    }
    // Empty for a current copy, which thereby wipes the problem of an earlier retrieval.
    next.last_problem = finding.problem;
    if (auto saved = save_peer(next); !saved) return std::unexpected(saved.error());
    peer_status(peer) = std::move(next);
    return finding;
}

std::vector<crypto::PublicKey> OwnBackup::storage_peers() const {
    std::vector<crypto::PublicKey> out;
    // Whether a peer already has the current record is not looked at here, unlike in
    // on_connected().
    for (const auto& [peer, status] : peers_)
        if (status.offers_storage && !status.keeps_later_copy) out.push_back(peer);
    return out;
}

std::vector<BackupPeerStatus> OwnBackup::status() const {
    std::vector<BackupPeerStatus> out;
    for (const auto& [peer, status] : peers_) out.push_back(status);
    return out;
}

}  // namespace ln::backup
