// Our backup as our peers keep it: the record of our channels (raised to a new sequence number
// and stored whenever the set of channels changes, before it is sent anywhere), which peers offer
// to keep it, what each was last sent, and how the copy each returns stands against ours. A
// returned copy is only ever compared with ours, never taken in its place; nor is one that may
// know more than ours (newer, or in conflict) ever overwritten.
#pragma once

#include "backup/backup_blob.hpp"
#include "lightning/public_key.hpp"
#include "store/node_store.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ln::backup {

//! What one peer does with our backup, for `lnnode backup_status` and the log.
struct BackupPeerStatus {
    crypto::PublicKey peer;
    bool offers_storage = false;
    std::optional<std::uint64_t> sent_sequence;
    std::optional<std::uint64_t> confirmed_sequence;
    //! Why its last returned copy was not trusted; empty when it was current.
    std::string last_problem;
    //! It returned a copy of ours newer than ours or in conflict with it: this node's store is
    //! behind (restored, or an old copy), and that copy may list channels this node no longer
    //! knows. Ours is not sent over it, so it stays there for recovery.
    bool keeps_later_copy = false;
};

//! How a returned copy was judged.
struct RetrievalFinding {
    //! Set when the copy opened under our key.
    std::optional<CopyRank> rank;
    //! Empty for a current copy; otherwise what to log.
    std::string problem;
    //! The peer should get our record again.
    bool send_ours = false;
};

class OwnBackup {
public:
    //! Reads our record and the peers' keeping of it. Fails when the store cannot be read or holds
    //! a record this build cannot read.
    static Result<OwnBackup> load(store::NodeStore& store, BackupKey key);

    const BackupRecord& record() const { return record_; }

    //! The channels as they stand now. A set other than the record's (in any field, in order)
    //! becomes the next record, stored before this returns; true when that happened.
    Result<bool> update(std::vector<BackupChannel> channels);

    //! Our record sealed for a peer (a fresh nonce each time).
    Result<std::vector<std::uint8_t>> blob() const { return seal_backup(key_, record_); }

    //! A peer's `init` arrived: whether it offers storage is remembered (for peers that offer it
    //! or once did). True when it offers storage, has not yet been sent the current record, and
    //! keeps no later copy.
    Result<bool> on_connected(const crypto::PublicKey& peer, bool offers_storage);
    //! The current record went out to `peer`.
    Result<void> on_sent(const crypto::PublicKey& peer);
    //! A peer's `peer_storage_retrieval`.
    Result<RetrievalFinding> on_retrieval(const crypto::PublicKey& peer, crypto::ByteView blob);

    //! Peers that offer storage (per their last `init`) and keep no later copy.
    std::vector<crypto::PublicKey> storage_peers() const;
    std::vector<BackupPeerStatus> status() const;

private:
    OwnBackup(store::NodeStore& store, BackupKey key) : store_(&store), key_(std::move(key)) {}
    Result<void> save_record(BackupRecord record);
    Result<void> save_peer(const BackupPeerStatus& status);
    BackupPeerStatus& peer_status(const crypto::PublicKey& peer);

    store::NodeStore* store_;
    BackupKey key_;
    BackupRecord record_;
    std::map<crypto::PublicKey, BackupPeerStatus> peers_;
};

}  // namespace ln::backup
