// The short channel id lists of gossip queries: encoded_short_ids (encoding 0, the ids one after
// another, 8 bytes each, big-endian), the reply_channel_range messages that answer a
// query_channel_range from the ids we know, and the reading of a peer's replies to ours.
#pragma once

#include "crypto/hash.hpp"
#include "lightning/result.hpp"
#include "wire/messages.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace ln::gossip {

//! As many ids as fit one reply_channel_range under the 65535-byte message limit, with room to
//! spare for its TLVs (8186 would fit exactly).
constexpr std::size_t MAX_IDS_PER_REPLY = 8000;
//! The most ids one reply_channel_range without TLVs can carry (65535 bytes).
constexpr std::size_t MAX_IDS_IN_MESSAGE = 8186;

//! encoded_short_ids of encoding 0 for `ids`.
std::vector<std::uint8_t> encode_short_ids(std::span<const std::uint64_t> ids);

//! The ids of encoded_short_ids. Only encoding 0 is read: the zlib encoding (1) is no longer
//! sent by deployed nodes and is refused, as is a length that is not a whole number of ids.
Result<std::vector<std::uint64_t>> decode_short_ids(crypto::ByteView encoded);

//! What a query_short_channel_ids asks of each id (its query_flags, one per id): bit 0 the
//! channel_announcement, bits 1 and 2 the channel_updates of node_1 and node_2, bits 3 and 4
//! their node_announcements. Without query_flags everything is asked.
constexpr std::uint64_t QUERY_ANNOUNCEMENT = 1, QUERY_UPDATE_1 = 2, QUERY_UPDATE_2 = 4, QUERY_NODE_1 = 8,
                        QUERY_NODE_2 = 16, QUERY_EVERYTHING = 31;

//! The query's flags, one per id, or why they cannot be read: an encoding other than 0, a
//! BigSize that is not minimal, or not exactly one flag per id.
Result<std::vector<std::uint64_t>> query_flags(const wire::QueryShortChannelIds& query, std::size_t ids);

//! The reply_channel_range messages (each whole, type first) answering `query` from `known`,
//! the short channel ids we know in ascending order. The replies cover the queried range
//! (at least one block) in order, back to back: each starts where the previous ended, the
//! last ends with the query's range and alone says sync_complete. Replies end between blocks
//! (one that reached the end of the range early would end the querier's sync): a block with more
//! than `max_ids` ids goes whole into one reply, up to MAX_IDS_IN_MESSAGE, the rest of it left
//! out. The answer for a chain other than `chain_hash` is one complete reply with no ids.
Result<std::vector<std::vector<std::uint8_t>>> channel_range_replies(const wire::QueryChannelRange& query,
                                                                     std::span<const std::uint64_t> known,
                                                                     const crypto::Bytes32& chain_hash,
                                                                     std::size_t max_ids = MAX_IDS_PER_REPLY);

//! The most ids one peer's replies may list before we stop reading them: several times the public
//! graph, and 1.6 MB held per syncing peer at most.
constexpr std::size_t MAX_RANGE_IDS = 200'000;

//! Our side of a query_channel_range: takes the peer's replies until one reaches the end of the
//! range asked for, collecting the ids they list. What the peer can make us hold is ours to
//! bound: each reply must reach further into the range than the one before (so a range ends
//! after at most as many replies as it has blocks, and in practice a few), and the ids listed,
//! counted as sent, stop at `max_ids`.
class ChannelRangeQuery {
public:
    ChannelRangeQuery(const crypto::Bytes32& chain_hash, std::uint32_t first_block, std::uint32_t blocks,
                      std::size_t max_ids = MAX_RANGE_IDS);

    //! The query to send.
    wire::QueryChannelRange query() const;

    //! One reply. Fails (the peer is at fault) when it is for another chain, starts before the
    //! previous one or outside the range, ends no further than the previous one, brings the ids
    //! past `max_ids`, or its ids cannot be read; ids outside the range asked for are dropped.
    Result<void> take(const wire::ReplyChannelRange& reply);
    //! The last reply reached the end of the range asked for.
    bool done() const { return done_; }
    //! Whether the peer said it holds everything it knows for the chain (the last reply's
    //! sync_complete).
    bool complete() const { return complete_; }
    //! The ids collected so far, ascending, without duplicates.
    std::vector<std::uint64_t> ids() const;

private:
    crypto::Bytes32 chain_hash_;
    std::uint32_t first_;
    std::uint64_t end_;  // one past the last block asked for
    std::size_t max_ids_;
    std::size_t ids_sent_ = 0;
    std::uint32_t last_first_ = 0;
    std::uint64_t covered_end_ = 0;  // one past the last block the replies so far covered
    bool started_ = false;
    bool done_ = false;
    bool complete_ = false;
    std::vector<std::uint64_t> ids_;
};

}  // namespace ln::gossip
