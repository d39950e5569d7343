// Peer storage on the node's loop, both ways: our channels' backup sent to every peer that offers
// to keep it (when the channel set changes, and again when a peer returns a copy that is not our
// current one), and the backups of our channel peers kept and handed back after their `init`,
// before the channel manager's `channel_reestablish` (BOLT 1 asks for that order, so a peer that
// lost its state learns it before its channels speak).
#pragma once

#include "node/own_backup.hpp"
#include "node/storage_provider.hpp"
#include "node/channel_manager.hpp"
#include "peer/message_router.hpp"
#include "peer/peer_directory.hpp"
#include "store/node_store.hpp"
#include "wire/messages.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

namespace ln {

class NodeBackups {
public:
    using Log = std::function<void(std::string_view)>;
    //! Unix time in seconds.
    using Clock = std::function<std::int64_t()>;

    //! Reads what is kept of both sides from `store`. Fails when the store cannot be read.
    static Result<std::unique_ptr<NodeBackups>> create(store::NodeStore& store, backup::BackupKey key,
                                                       channel::ChannelManager& channels,
                                                       peer::PeerDirectory& directory,
                                                       asio::any_io_executor loop, Log log, Clock clock);

    //! Routes peer storage messages and connections here, on the loop. Attach before the channel
    //! manager, so our `peer_storage_retrieval` goes out before its `channel_reestablish`.
    void attach(peer::MessageRouter& router);

    //! On the loop, after each chain round: builds the record from the channels as they are and
    //! sends a changed one to every connected peer that keeps it; notes peers whose channels have
    //! all finished (their backups go RETENTION_BLOCKS later).
    void refresh();

    //! On the loop: each peer that offers storage or was sent our backup.
    std::vector<backup::BackupPeerStatus> status() const { return own_.status(); }
    std::uint64_t record_sequence() const { return own_.record().sequence; }
    std::size_t record_channels() const { return own_.record().channels.size(); }

private:
    NodeBackups(store::NodeStore& store, backup::OwnBackup own, backup::StorageProvider provider,
                channel::ChannelManager& channels, peer::PeerDirectory& directory, asio::any_io_executor loop,
                Log log, Clock clock)
        : store_(store), own_(std::move(own)), provider_(std::move(provider)), channels_(channels),
          directory_(directory), flush_timer_(loop), log_(std::move(log)), clock_(std::move(clock)) {}

    void on_connected(const peer::PeerConnected& event);
    void on_peer_storage(const peer::PeerMessage& message, const wire::PeerStorage& storage);
    void on_retrieval(const peer::PeerMessage& message, const wire::PeerStorageRetrieval& retrieval);
    void send_ours(const crypto::PublicKey& peer, std::optional<peer::ConnectionId> connection);
    void arm_flush();
    std::vector<backup::BackupChannel> current_channels();
    std::set<crypto::PublicKey> channel_peers();
    std::string name(const crypto::PublicKey& peer) const;

    store::NodeStore& store_;
    backup::OwnBackup own_;
    backup::StorageProvider provider_;
    channel::ChannelManager& channels_;
    peer::PeerDirectory& directory_;
    asio::steady_timer flush_timer_;
    Log log_;
    Clock clock_;
};

}  // namespace ln
