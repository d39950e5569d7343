// The gossip loop's funding lookups through Esplora. Announcements come sorted by short channel
// id while syncing, so many in a row name the same block: its txid list (a whole block's, the
// costly request) is kept for the next few, and only the transaction and its outspend are asked
// per channel.
#include "node/node_gossip.hpp"

#include "bitcoin/transaction.hpp"
#include "chain/esplora_client.hpp"
#include "gossip/gossip_checks.hpp"

#include <deque>
#include <mutex>

namespace ln {
namespace {

// Blocks whose txid lists are kept, and for how long (a block this deep is not reorganised
// away in that time; one that is would only fail a lookup until it expires).
constexpr std::size_t BLOCKS_KEPT = 8;
constexpr std::chrono::minutes BLOCK_KEPT_FOR{10};

class BlockTxids {
public:
    explicit BlockTxids(std::shared_ptr<chain::EsploraClient> esplora) : esplora_(std::move(esplora)) {}

    //! The txids of the block at `height`, in block order.
    Result<std::vector<std::string>> at(std::uint32_t height) {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(blocks_, [now](const Block& b) { return now - b.fetched_at > BLOCK_KEPT_FOR; });
        for (const auto& block : blocks_)
            if (block.height == height) return block.txids;
        auto hash = esplora_->block_hash(height);
        if (!hash) return std::unexpected(hash.error());
        auto txids = esplora_->block_txids(*hash);
        if (!txids) return std::unexpected(txids.error());
        if (blocks_.size() >= BLOCKS_KEPT) blocks_.pop_front();
        blocks_.push_back({height, *txids, now});
        return txids;
    }

    chain::EsploraClient& esplora() { return *esplora_; }

private:
    struct Block {
        std::uint32_t height = 0;
        std::vector<std::string> txids;
        std::chrono::steady_clock::time_point fetched_at;
    };
    std::shared_ptr<chain::EsploraClient> esplora_;
    std::mutex mutex_;
    std::deque<Block> blocks_;
};

}  // namespace

NodeGossip::FundingLookup esplora_funding_lookup(std::shared_ptr<chain::EsploraClient> esplora) {
    auto blocks = std::make_shared<BlockTxids>(std::move(esplora));
    return [blocks](std::uint64_t short_channel_id) -> Result<FundingOutput> {
        const auto where = gossip::ShortChannelId::from(short_channel_id);
        const std::string named = "short channel id " + std::to_string(where.block_height) + "x" +
                                  std::to_string(where.tx_index) + "x" + std::to_string(where.output_index);
        auto txids = blocks->at(where.block_height);
        if (!txids) return fail(named + ": " + txids.error().message);
        if (where.tx_index >= txids->size()) return fail(named + ": the block has no such transaction");
        const auto& txid = (*txids)[where.tx_index];
        auto raw = blocks->esplora().tx_raw(txid);
        if (!raw) return fail(named + ": " + raw.error().message);
        auto tx = bitcoin::Transaction::parse(*raw);
        if (!tx) return fail(named + ": " + tx.error().message);
        if (where.output_index >= tx->outputs.size())
            return fail(named + ": the transaction has no such output");
        auto spend = blocks->esplora().outspend(txid, where.output_index);
        if (!spend) return fail(named + ": " + spend.error().message);
        const auto& output = tx->outputs[where.output_index];
        return FundingOutput{output.script_pubkey, output.value, spend->spent};
    };
}

}  // namespace ln
