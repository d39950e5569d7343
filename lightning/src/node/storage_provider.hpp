// What we keep for our peers (BOLT 1 peer storage, which we offer as option_provide_storage):
// the latest backup of each peer that has a channel with us, written at most once a minute,
// handed back after each `init`, and kept 2016 blocks after the peer's last channel with us
// finished. A peer without a channel is refused: keeping 64 KB for anyone who connects would let
// any stranger fill our disk. Runs on the node's loop; the store is the node store.
#pragma once

#include "crypto/hash.hpp"
#include "lightning/public_key.hpp"
#include "lightning/result.hpp"
#include "store/node_store.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ln::backup {

//! The most a peer may ask us to keep (what fits in a message with its length).
inline constexpr std::size_t MAX_PEER_BLOB_SIZE = 65531;
//! Writes of one peer's backup are this far apart at least; a newer one waits its turn.
inline constexpr std::int64_t MIN_STORE_INTERVAL_SECS = 60;
//! How long a backup outlives the peer's last channel with us: two weeks of blocks, so a peer
//! that lost its node has time to come back for it.
inline constexpr std::uint32_t RETENTION_BLOCKS = 2016;

class StorageProvider {
public:
    enum class Verdict {
        Stored,            //!< written to the store now
        Deferred,          //!< kept in memory, written once the peer's minute has passed
        RefusedNoChannel,  //!< the peer has no channel with us
        RefusedTooLarge,   //!< longer than MAX_PEER_BLOB_SIZE
    };

    //! Reads what is kept. Fails when the store cannot be read.
    static Result<StorageProvider> load(store::NodeStore& store);

    //! A peer's `peer_storage`, at unix time `now`. Fails (keeping the last stored blob, in
    //! memory and on disk) only when the store refuses the write.
    Result<Verdict> receive(const crypto::PublicKey& peer, crypto::ByteView blob, bool has_channel,
                            std::int64_t now);

    //! Writes the deferred backups whose minute has passed; the first store failure stops it and
    //! leaves the rest waiting.
    Result<void> flush_due(std::int64_t now);
    //! When the next deferred backup is due, if one waits.
    std::optional<std::int64_t> next_due() const;

    //! What goes back in `peer_storage_retrieval` after `init`: the latest the peer sent.
    std::optional<std::vector<std::uint8_t>> retrieval_for(const crypto::PublicKey& peer) const;

    //! At each new tip: notes the peers whose channels with us have all finished (from `height`),
    //! and forgets their backups RETENTION_BLOCKS later. `channel_peers` are the peers with a
    //! channel that is not finished.
    Result<void> on_tip(std::uint32_t height, const std::set<crypto::PublicKey>& channel_peers);

    std::size_t kept_count() const { return kept_.size(); }

private:
    struct Kept {
        std::vector<std::uint8_t> blob;
        std::int64_t stored_at = 0;
        std::optional<std::uint32_t> unused_since;
    };
    struct Pending {
        std::vector<std::uint8_t> blob;
        std::int64_t due = 0;
    };

    explicit StorageProvider(store::NodeStore& store) : store_(&store) {}
    Result<void> store_now(const crypto::PublicKey& peer, std::vector<std::uint8_t> blob, std::int64_t now);

    store::NodeStore* store_;
    std::map<crypto::PublicKey, Kept> kept_;
    std::map<crypto::PublicKey, Pending> pending_;
};

std::string describe(StorageProvider::Verdict verdict);

}  // namespace ln::backup
