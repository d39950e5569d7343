/*
 * Turns lists of short channel ids into gossip wire bytes and back, and holds both sides of a
 * channel range query. The answering side cuts an ascending id list into replies that end between
 * blocks, each built by one helper that encodes its ids. The asking side is a small state machine:
 * the query it hands out and the checks on each reply share the same first_ and end_, and an
 * accepted reply moves covered_end_ forward until done_ is set. Range ends are exclusive and held
 * in 64 bits, because an end of 2^32 does not fit a u32.
 */
#include "gossip/short_ids.hpp"

#include "wire/codec.hpp"

#include <algorithm>

namespace ln::gossip {
namespace {

constexpr std::uint8_t ENCODING_UNCOMPRESSED = 0;
constexpr std::uint64_t BLOCK_LIMIT = std::uint64_t{1} << 32;

// The block height is the top 24 bits of an id; the 40 bits shifted out are the transaction index
// and the output index.
std::uint32_t block_of(std::uint64_t scid) { return static_cast<std::uint32_t>(scid >> 40); }

// One past the last block of a range, without overflowing 32 bits (a query may ask up to 2^32 - 1).
std::uint64_t range_end(std::uint32_t first, std::uint32_t blocks) {
    // Zero blocks count as one, so first 100 with 0 blocks ends at 101. The sum is made in 64 bits
    // and then capped: first 0xFFFFFFFF with 5 blocks gives 2^32 instead of wrapping to 4.
    return std::min<std::uint64_t>(std::uint64_t{first} + std::max<std::uint32_t>(blocks, 1), BLOCK_LIMIT);
}

Result<std::vector<std::uint8_t>> reply(const crypto::Bytes32& chain_hash, std::uint64_t first, std::uint64_t end,
                                        bool last, std::span<const std::uint64_t> ids) {
    wire::ReplyChannelRange r;
    r.chain_hash = chain_hash;
    r.first_blocknum = static_cast<std::uint32_t>(first);
    // A range reaching 2^32 is written as the most a u32 holds.
    r.number_of_blocks = static_cast<std::uint32_t>(std::min<std::uint64_t>(end - first, 0xFFFFFFFF));
    r.sync_complete = last ? 1 : 0;
    r.encoded_short_ids = encode_short_ids(ids);
    return r.encode();
}

}  // namespace

std::vector<std::uint8_t> encode_short_ids(std::span<const std::uint64_t> ids) {
    std::vector<std::uint8_t> out;
    // One type byte and eight bytes per id: three ids take 25 bytes, and an empty list is still
    // the type byte alone.
    out.reserve(1 + ids.size() * 8);
    out.push_back(ENCODING_UNCOMPRESSED);
    for (const auto id : ids)
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(id >> shift));
    return out;
}

Result<std::vector<std::uint64_t>> decode_short_ids(crypto::ByteView encoded) {
    if (encoded.empty()) return fail("encoded short channel ids without an encoding type");
    if (encoded[0] != ENCODING_UNCOMPRESSED)
        return fail("encoded short channel ids of unsupported encoding " + std::to_string(encoded[0]));
    const auto body = encoded.subspan(1);
    // A lone type byte passes, as 0 is a multiple of 8, and gives an empty list; 17 bytes give two
    // ids.
    if (body.size() % 8 != 0) return fail("encoded short channel ids that are not a whole number of ids");
    std::vector<std::uint64_t> ids(body.size() / 8);
    for (std::size_t i = 0; i < ids.size(); ++i)
        for (std::size_t b = 0; b < 8; ++b) ids[i] = (ids[i] << 8) | body[i * 8 + b];
    return ids;
}

Result<std::vector<std::uint64_t>> query_flags(const wire::QueryShortChannelIds& query, std::size_t ids) {
    if (!query.tlvs.query_flags) return std::vector<std::uint64_t>(ids, QUERY_EVERYTHING);
    const auto& tlv = *query.tlvs.query_flags;
    if (tlv.encoding_type != ENCODING_UNCOMPRESSED)
        return fail("query flags of unsupported encoding " + std::to_string(tlv.encoding_type));
    std::vector<std::uint64_t> flags;
    wire::Reader r(tlv.encoded_query_flags);
    // A BigSize takes one to nine bytes, so the number of flags is known only once the list has
    // been read to its end. The comparison with ids has to wait until then.
    while (!r.at_end()) {
        std::uint64_t flag = 0;
        if (!r.bigsize(flag)) return fail("query flags that cannot be read");
        flags.push_back(flag);
    }
    if (flags.size() != ids) return fail("query flags that are not one per short channel id");
    return flags;
}

Result<std::vector<std::vector<std::uint8_t>>> channel_range_replies(const wire::QueryChannelRange& query,
                                                                     std::span<const std::uint64_t> known,
                                                                     const crypto::Bytes32& chain_hash,
                                                                     std::size_t max_ids) {
    const std::uint64_t first = query.first_blocknum;
    const std::uint64_t end = range_end(query.first_blocknum, query.number_of_blocks);
    std::vector<std::vector<std::uint8_t>> replies;
    // An empty view, kept as it is when the query names another chain: the loop below is then
    // skipped and only the final reply goes out.
    auto in_range = known.subspan(0, 0);
    if (query.chain_hash == chain_hash) {
        const auto lo = std::lower_bound(known.begin(), known.end(), first << 40);
        const auto hi = end >= BLOCK_LIMIT ? known.end() : std::lower_bound(lo, known.end(), end << 40);
        in_range = std::span(lo, hi);
    }
    max_ids = std::max<std::size_t>(max_ids, 1);
    std::uint64_t start = first;
    while (in_range.size() > max_ids) {
        // Replies end between blocks: a reply that reached the end of the range before the last
        // would tell the querier it has everything.
        std::size_t count = max_ids;
        // in_range[count] exists because more than max_ids ids remain. Its block is the first one
        // left out, so ids of that block are given back: with max_ids 3 and ids in blocks 10, 11,
        // 12, 12, count falls from 3 to 2 and the reply ends before block 12.
        const auto split = block_of(in_range[count]);
        while (count > 0 && block_of(in_range[count - 1]) == split) --count;
        if (count == 0) {
            // One block holds more ids than a reply should: it goes whole, up to what one message
            // can carry (no block of a real chain comes near).
            while (count < in_range.size() && block_of(in_range[count]) == split) ++count;
            // kept is what gets sent, count what gets consumed. The subspan below skips by count,
            // so ids over the message limit do not spill into the next reply.
            const auto kept = std::min(count, MAX_IDS_IN_MESSAGE);
            const std::uint64_t stop = std::uint64_t{split} + 1;
            // Nothing follows this block, so it is left to the final reply after the loop, the
            // only one marked as complete.
            if (count == in_range.size()) {
                in_range = in_range.first(kept);
                break;
            }
            auto encoded = reply(query.chain_hash, start, stop, false, in_range.first(kept));
            if (!encoded) return std::unexpected(encoded.error());
            replies.push_back(std::move(*encoded));
            start = stop;
            in_range = in_range.subspan(count);
            continue;
        }
        // The reply also claims the blocks without ids up to the next known one, so the following
        // reply can start there without a gap.
        const std::uint64_t stop = block_of(in_range[count]);
        auto encoded = reply(query.chain_hash, start, stop, false, in_range.first(count));
        if (!encoded) return std::unexpected(encoded.error());
        replies.push_back(std::move(*encoded));
        start = stop;
        in_range = in_range.subspan(count);
    }
    auto last = reply(query.chain_hash, start, end, true, in_range);
    if (!last) return std::unexpected(last.error());
    replies.push_back(std::move(*last));
    return replies;
}

ChannelRangeQuery::ChannelRangeQuery(const crypto::Bytes32& chain_hash, std::uint32_t first_block,
                                     std::uint32_t blocks, std::size_t max_ids)
    : chain_hash_(chain_hash), first_(first_block), end_(range_end(first_block, blocks)), max_ids_(max_ids) {}

wire::QueryChannelRange ChannelRangeQuery::query() const {
    wire::QueryChannelRange q;
    q.chain_hash = chain_hash_;
    q.first_blocknum = first_;
    // end_ is already capped and at least one past the start, so a request for 0 blocks goes out
    // as 1.
    q.number_of_blocks = static_cast<std::uint32_t>(std::min<std::uint64_t>(end_ - first_, 0xFFFFFFFF));
    return q;
}

Result<void> ChannelRangeQuery::take(const wire::ReplyChannelRange& reply) {
    if (done_) return fail("reply_channel_range after the range asked for was covered");
    if (reply.chain_hash != chain_hash_) return fail("reply_channel_range for another chain");
    const std::uint64_t reply_end = std::uint64_t{reply.first_blocknum} + reply.number_of_blocks;
    // The first reply may begin before first_, since foreign ids are filtered out below, but not
    // after it, which would leave the opening blocks unanswered. Later replies are compared with
    // the previous start, not its end, so overlapping ones pass.
    if (started_ ? reply.first_blocknum < last_first_ : reply.first_blocknum > first_)
        return fail("reply_channel_range out of order");
    // For a range of 100 up to 200, a reply for blocks 50 to 99 is refused, and so is one starting
    // at 200.
    if (reply_end <= first_ || reply.first_blocknum >= end_)
        return fail("reply_channel_range outside the range asked for");
    if (started_ && reply_end <= covered_end_) return fail("reply_channel_range that does not advance");
    auto ids = decode_short_ids(reply.encoded_short_ids);
    if (!ids) return fail("reply_channel_range: " + ids.error().message);
    ids_sent_ += ids->size();
    if (ids_sent_ > max_ids_)
        return fail("reply_channel_range past " + std::to_string(max_ids_) + " short channel ids");
    for (const auto id : *ids)
        if (block_of(id) >= first_ && block_of(id) < end_) ids_.push_back(id);
    // Nothing can fail from here on, so a refused reply leaves the covered range and the flags as
    // they were; only ids_sent_ may have grown.
    started_ = true;
    last_first_ = reply.first_blocknum;
    covered_end_ = reply_end;
    complete_ = reply.sync_complete != 0;
    // A query from block 0 to the limit can ask for only 0xFFFFFFFF blocks, one short of end_. A
    // reply that ends there must count as finishing too, or the query would never be done.
    done_ = reply_end >= end_ || (end_ == BLOCK_LIMIT && reply_end >= 0xFFFFFFFF);
    return {};
}

// Works on a copy, so it can be called between replies. Overlapping replies may list an id twice,
// hence the removal of duplicates, which needs the sort first.
std::vector<std::uint64_t> ChannelRangeQuery::ids() const {
    auto sorted = ids_;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    return sorted;
}

}  // namespace ln::gossip
