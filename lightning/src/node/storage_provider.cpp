/*
 * Keeps one backup blob per peer in memory and in the node store, and spaces out the writes.
 * load() fills the maps; receive() either writes through store_now() or parks the blob in
 * pending_, from which flush_due() writes it later. on_tip() ages out the backups of peers without
 * a channel. The store is changed before the maps, so a failed write leaves memory as it was.
 */
#include "node/storage_provider.hpp"

namespace ln::backup {

Result<StorageProvider> StorageProvider::load(store::NodeStore& store) {
    auto rows = store.load_peer_backups();
    if (!rows) return fail("could not read the backups kept for peers: " + rows.error().message);
    StorageProvider provider(store);
    for (auto& row : *rows) {
        auto peer = crypto::PublicKey::parse(row.node_id);
        if (!peer) return fail("the node store holds a backup of a peer with a malformed id");
        provider.kept_[*peer] = Kept{std::move(row.blob), row.stored_at, row.unused_since};
    }
    return provider;
}

Result<StorageProvider::Verdict> StorageProvider::receive(const crypto::PublicKey& peer, crypto::ByteView blob,
                                                          bool has_channel, std::int64_t now) {
    if (blob.size() > MAX_PEER_BLOB_SIZE) return Verdict::RefusedTooLarge;
    if (!has_channel) return Verdict::RefusedNoChannel;
    std::vector<std::uint8_t> bytes(blob.begin(), blob.end());
    const auto kept = kept_.find(peer);
    // A clock set back is no reason to keep the peer waiting longer than a minute.
    if (kept != kept_.end() && now >= kept->second.stored_at && now - kept->second.stored_at < MIN_STORE_INTERVAL_SECS) {
        // A newer blob replaces the one waiting but not its due time, which counts from the last
        // write: stored at 1000, blobs at 1010 and 1030 leave the second, due at 1060.
        pending_[peer] = Pending{std::move(bytes), kept->second.stored_at + MIN_STORE_INTERVAL_SECS};
        return Verdict::Deferred;
    }
    if (auto stored = store_now(peer, std::move(bytes), now); !stored) return std::unexpected(stored.error());
    return Verdict::Stored;
}

Result<void> StorageProvider::store_now(const crypto::PublicKey& peer, std::vector<std::uint8_t> blob,
                                        std::int64_t now) {
    if (auto saved = store_->save_peer_backup(peer.bytes(), blob, now); !saved) return saved;
    kept_[peer] = Kept{std::move(blob), now, std::nullopt};
    // A blob written directly is newer than one still waiting; left here, the older would
    // overwrite it at the next flush.
    pending_.erase(peer);
    return {};
}

Result<void> StorageProvider::flush_due(std::int64_t now) {
    // Gathered first because store_now() erases from pending_, which must not happen while it is
    // being iterated.
    std::vector<crypto::PublicKey> due;
    for (const auto& [peer, pending] : pending_)
        if (pending.due <= now) due.push_back(peer);
    for (const auto& peer : due) {
        // Copied, not moved out, so that a failed write leaves the blob waiting intact.
        auto blob = pending_.at(peer).blob;
        if (auto stored = store_now(peer, std::move(blob), now); !stored) return stored;
    }
    return {};
}

std::optional<std::int64_t> StorageProvider::next_due() const {
    std::optional<std::int64_t> next;
    for (const auto& [peer, pending] : pending_)
        if (!next || pending.due < *next) next = pending.due;
    return next;
}

std::optional<std::vector<std::uint8_t>> StorageProvider::retrieval_for(const crypto::PublicKey& peer) const {
    // A waiting blob is newer than the stored one, so it goes back first.
    if (auto pending = pending_.find(peer); pending != pending_.end()) return pending->second.blob;
    if (auto kept = kept_.find(peer); kept != kept_.end()) return kept->second.blob;
    return std::nullopt;
}

Result<void> StorageProvider::on_tip(std::uint32_t height, const std::set<crypto::PublicKey>& channel_peers) {
    std::vector<crypto::PublicKey> expired;
    for (auto& [peer, kept] : kept_) {
        const bool has_channel = channel_peers.contains(peer);
        if (has_channel && kept.unused_since) {
            if (auto saved = store_->set_peer_backup_unused_since(peer.bytes(), std::nullopt); !saved) return saved;
            kept.unused_since.reset();
        } else if (!has_channel && !kept.unused_since) {
            if (auto saved = store_->set_peer_backup_unused_since(peer.bytes(), height); !saved) return saved;
            kept.unused_since = height;
        } else if (!has_channel && height >= *kept.unused_since &&
                   height - *kept.unused_since >= RETENTION_BLOCKS) {
            // Unused since 800000, a backup goes at the first tip from 802016 on. The height test
            // before the subtraction keeps it from wrapping when the tip is lower than the noted
            // height.
            expired.push_back(peer);
        }
    }
    // Erased after the loop above, whose iterator an erase would invalidate.
    for (const auto& peer : expired) {
        if (auto deleted = store_->delete_peer_backup(peer.bytes()); !deleted) return deleted;
        kept_.erase(peer);
        pending_.erase(peer);
    }
    return {};
}

std::string describe(StorageProvider::Verdict verdict) {
    switch (verdict) {
        case StorageProvider::Verdict::Stored: return "kept";
        case StorageProvider::Verdict::Deferred: return "kept once a minute has passed since the last";
        case StorageProvider::Verdict::RefusedNoChannel: return "refused: the peer has no channel with us";
        case StorageProvider::Verdict::RefusedTooLarge: return "refused: longer than 65531 bytes";
    }
    return "unknown";
}

}  // namespace ln::backup
