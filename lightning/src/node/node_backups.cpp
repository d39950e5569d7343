/*
 * Connects two stores of backups to the peer connections: our own record, which goes out to peers,
 * and the blobs we hold for peers, which go back to them. Connection events, storage messages and
 * the flush timer all run on one executor and share both stores. A refresh rebuilds our record
 * from the live channels and sends it only when it changed. Failures after creation are logged and
 * do not reach the caller.
 */
#include "node/node_backups.hpp"

#include "backup/backup_channels.hpp"
#include "encoding/hex.hpp"
#include "wire/features.hpp"

#include <algorithm>
#include <chrono>
#include <map>

namespace ln {

Result<std::unique_ptr<NodeBackups>> NodeBackups::create(store::NodeStore& store, backup::BackupKey key,
                                                         channel::ChannelManager& channels,
                                                         peer::PeerDirectory& directory,
                                                         asio::any_io_executor loop, Log log, Clock clock) {
    // Both sides are loaded before the object exists, so a store error leaves nothing half built.
    auto own = backup::OwnBackup::load(store, std::move(key));
    if (!own) return std::unexpected(own.error());
    auto provider = backup::StorageProvider::load(store);
    if (!provider) return std::unexpected(provider.error());
    return std::unique_ptr<NodeBackups>(new NodeBackups(store, std::move(*own), std::move(*provider), channels,
                                                        directory, std::move(loop), std::move(log),
                                                        std::move(clock)));
}

void NodeBackups::attach(peer::MessageRouter& router) {
    // The handlers run on the timer's executor, so messages and timed flushes do not need a lock
    // between them as long as that loop is single-threaded. They capture this, so the object must
    // outlive their use by the router.
    const auto loop = flush_timer_.get_executor();
    router.on_connected([this](const peer::PeerConnected& e) { on_connected(e); }, loop);
    router.on<wire::PeerStorage>(
        [this](const peer::PeerMessage& m, const wire::PeerStorage& s) { on_peer_storage(m, s); }, loop);
    router.on<wire::PeerStorageRetrieval>(
        [this](const peer::PeerMessage& m, const wire::PeerStorageRetrieval& r) { on_retrieval(m, r); }, loop);
}

std::string NodeBackups::name(const crypto::PublicKey& peer) const {
    return "peer " + hex::encode(peer.bytes());
}

std::vector<backup::BackupChannel> NodeBackups::current_channels() {
    std::map<crypto::PublicKey, std::vector<std::string>> addresses;
    // If the peers cannot be loaded the map stays empty and the record is still built, with an
    // empty address list for each channel's peer. Stored node ids that do not parse are skipped,
    // and a peer stored with several addresses keeps all of them.
    if (auto peers = store_.load_peers()) {
        for (const auto& p : *peers)
            if (auto key = crypto::PublicKey::parse(p.node_id)) addresses[*key].push_back(p.address);
    }
    std::vector<const channel::ChannelState*> states;
    for (const auto& details : channels_.list())
        if (const auto* state = channels_.channel_state(details.user_channel_id)) states.push_back(state);
    return backup::backup_channels(states, [&](const crypto::PublicKey& peer) {
        auto it = addresses.find(peer);
        return it == addresses.end() ? std::vector<std::string>{} : it->second;
    });
}

std::set<crypto::PublicKey> NodeBackups::channel_peers() {
    // From the channels as they are, not from our last record: a peer's blob may arrive right
    // behind the funding_created that made its channel, before the next refresh.
    std::set<crypto::PublicKey> peers;
    for (const auto& details : channels_.list()) {
        const auto* state = channels_.channel_state(details.user_channel_id);
        // A peer counts while at least one of its channels is in a persisted phase and not
        // finished. The set folds several channels with one peer into one entry.
        if (state && state->is_persisted_phase() && !channel::is_finished(state->phase)) peers.insert(state->peer);
    }
    return peers;
}

void NodeBackups::refresh() {
    // Three outcomes: an error is logged, false means the record is the same and nothing is sent,
    // true means peers need the new one.
    auto changed = own_.update(current_channels());
    if (!changed) {
        log_("could not store our backup record: " + changed.error().message);
    } else if (*changed) {
        log_("our backup record is now sequence " + std::to_string(own_.record().sequence) + " (" +
             std::to_string(own_.record().channels.size()) + " channels)");
        // Peers that are not connected are passed over here; on_connected decides about them when
        // they return.
        for (const auto& peer : own_.storage_peers())
            if (directory_.find(peer)) send_ours(peer, std::nullopt);
    }
    // Runs whether or not our record changed, since the provider needs the height and the current
    // channel peers to notice those whose channels have ended. Height 0 is skipped.
    if (const auto height = channels_.block_height(); height > 0) {
        if (auto noted = provider_.on_tip(height, channel_peers()); !noted)
            log_("could not update the backups kept for peers: " + noted.error().message);
    }
}

// A given connection ties the message to the one that prompted it; nullopt, as refresh passes,
// names none.
void NodeBackups::send_ours(const crypto::PublicKey& peer, std::optional<peer::ConnectionId> connection) {
    auto blob = own_.blob();
    if (!blob) {
        log_("could not seal our backup for " + name(peer) + ": " + blob.error().message);
        return;
    }
    auto message = wire::PeerStorage{.blob = std::move(*blob)}.encode();
    if (!message) return;
    // The peer is noted as sent to only once the message is queued. Noting it earlier would record
    // a copy that never left. Queued does not mean that the peer has received it.
    if (directory_.send(peer, std::move(*message), connection) != peer::SendResult::Queued) return;
    if (auto noted = own_.on_sent(peer); !noted)
        log_("could not note the backup sent to " + name(peer) + ": " + noted.error().message);
}

void NodeBackups::on_connected(const peer::PeerConnected& event) {
    // The peer's own blob is sent before anything of ours, and before the steps below that can
    // return early, so an error in our own bookkeeping cannot hold it back.
    if (auto kept = provider_.retrieval_for(event.node_id)) {
        auto message = wire::PeerStorageRetrieval{.blob = std::move(*kept)}.encode();
        if (message) (void)directory_.send(event.node_id, std::move(*message), event.connection);
    }
    const bool offers = event.their_features.offers(wire::Feature::ProvideStorage);
    // Called even when the peer does not offer storage, so that the change is noted too.
    auto send = own_.on_connected(event.node_id, offers);
    if (!send) {
        log_("could not note whether " + name(event.node_id) + " keeps backups: " + send.error().message);
        return;
    }
    // Sequence 0 means there is no record to send yet; the first refresh that changes it does the
    // sending.
    if (*send && own_.record().sequence > 0) send_ours(event.node_id, event.connection);
}

void NodeBackups::on_peer_storage(const peer::PeerMessage& message, const wire::PeerStorage& storage) {
    const bool has_channel = channel_peers().contains(message.node_id);
    auto verdict = provider_.receive(message.node_id, storage.blob, has_channel, clock_());
    if (!verdict) {
        log_("could not keep the backup of " + name(message.node_id) + ": " + verdict.error().message);
        return;
    }
    if (*verdict != backup::StorageProvider::Verdict::Stored)
        log_("backup of " + name(message.node_id) + " " + backup::describe(*verdict));
    // A deferred blob is written later by the timer, so the timer must be set now. Other verdicts
    // leave it alone.
    if (*verdict == backup::StorageProvider::Verdict::Deferred) arm_flush();
}

void NodeBackups::arm_flush() {
    const auto due = provider_.next_due();
    if (!due) return;
    // Seconds until the next blob is due, never negative: due at 1000 with the clock at 940 waits
    // 60, and with the clock at 1010 it waits 0.
    const auto wait = std::max<std::int64_t>(0, *due - clock_());
    // Setting a new expiry cancels a pending wait, whose handler then gets an error and returns.
    // Calling this again therefore replaces the wait and does not add a second chain of them.
    flush_timer_.expires_after(std::chrono::seconds(wait));
    flush_timer_.async_wait([this](const asio::error_code& error) {
        if (error) return;
        if (auto flushed = provider_.flush_due(clock_()); !flushed)
            log_("could not keep a peer's backup: " + flushed.error().message);
        // Continues with the next due blob; the chain ends when next_due has nothing.
        arm_flush();
    });
}

void NodeBackups::on_retrieval(const peer::PeerMessage& message, const wire::PeerStorageRetrieval& retrieval) {
    auto finding = own_.on_retrieval(message.node_id, retrieval.blob);
    if (!finding) {
        log_("could not note the backup " + name(message.node_id) + " returned: " + finding.error().message);
        return;
    }
    if (!finding->problem.empty()) log_(name(message.node_id) + " " + finding->problem);
    // The features come from the directory's current entry, as the message does not carry them. A
    // peer that has gone by now counts as not offering, and gets no copy.
    const auto connected = directory_.find(message.node_id);
    const bool offers = connected && connected->their_features.offers(wire::Feature::ProvideStorage);
    if (finding->send_ours && offers && own_.record().sequence > 0)
        send_ours(message.node_id, message.connection);
}

}  // namespace ln
