// The short channel id lists of gossip queries: encoded_short_ids both ways, our replies to a
// query_channel_range split under the message limit as deployed peers read them (back to back,
// in order, between blocks, only the last reaching the end), and the reading of a peer's replies.
#include "gossip/short_ids.hpp"

#include <gtest/gtest.h>

namespace ln {
namespace {

std::uint64_t scid(std::uint64_t block, std::uint64_t tx, std::uint64_t output = 0) {
    return (block << 40) | (tx << 16) | output;
}

crypto::Bytes32 chain(std::uint8_t fill) {
    crypto::Bytes32 hash;
    hash.fill(fill);
    return hash;
}

std::vector<wire::ReplyChannelRange> replies(std::uint32_t first, std::uint32_t count,
                                             const std::vector<std::uint64_t>& known, std::size_t max_ids,
                                             std::uint8_t chain_fill = 1) {
    wire::QueryChannelRange query;
    query.chain_hash = chain(chain_fill);
    query.first_blocknum = first;
    query.number_of_blocks = count;
    std::vector<wire::ReplyChannelRange> out;
    const auto encoded = gossip::channel_range_replies(query, known, chain(1), max_ids).value();
    for (const auto& bytes : encoded) {
        EXPECT_LE(bytes.size(), 65535u);
        out.push_back(wire::ReplyChannelRange::decode(crypto::ByteView(bytes).subspan(2)).value());
    }
    return out;
}

struct Span {
    std::uint32_t first, blocks;
    std::vector<std::uint64_t> ids;
};

TEST(ShortIds, EncodingRoundTripsAndRefusesWhatItCannotRead) {
    const std::vector<std::uint64_t> ids{scid(1, 2, 3), scid(700000, 1234, 1), 0xFFFFFFFFFFFFFFFF};
    const auto encoded = gossip::encode_short_ids(ids);
    EXPECT_EQ(encoded.size(), 1 + 8 * ids.size());
    EXPECT_EQ(encoded[0], 0);
    EXPECT_EQ(gossip::decode_short_ids(encoded).value(), ids);
    const struct {
        std::vector<std::uint8_t> bytes;
        const char* error;
    } bad[] = {{{}, "encoded short channel ids without an encoding type"},
               {{1, 0x78, 0x9c}, "encoded short channel ids of unsupported encoding 1"},
               {{0, 1, 2, 3}, "encoded short channel ids that are not a whole number of ids"}};
    for (const auto& c : bad) EXPECT_EQ(gossip::decode_short_ids(c.bytes).error().message, c.error);
}

TEST(ShortIds, QueryFlagsOnePerIdOrNone) {
    wire::QueryShortChannelIds query;
    EXPECT_EQ(gossip::query_flags(query, 2).value(),
              (std::vector<std::uint64_t>{gossip::QUERY_EVERYTHING, gossip::QUERY_EVERYTHING}));
    query.tlvs.query_flags = wire::QueryShortChannelIdsTlvs::QueryFlags{0, {1, 0x18}};
    EXPECT_EQ(gossip::query_flags(query, 2).value(), (std::vector<std::uint64_t>{1, 0x18}));
    const struct {
        std::uint8_t encoding;
        std::vector<std::uint8_t> flags;
        const char* error;
    } bad[] = {{1, {1, 2}, "query flags of unsupported encoding 1"},
               {0, {1}, "query flags that are not one per short channel id"},
               {0, {0xFD, 0x00, 0x01, 1}, "query flags that cannot be read"}};  // 1 as a 3-byte BigSize
    for (const auto& c : bad) {
        query.tlvs.query_flags = wire::QueryShortChannelIdsTlvs::QueryFlags{c.encoding, c.flags};
        EXPECT_EQ(gossip::query_flags(query, 2).error().message, c.error);
    }
}

TEST(ShortIds, RepliesCoverTheQueryBackToBack) {
    // Blocks 100 (3 ids), 101 (1), 105 (2), 200 (1, outside the query), at most 3 ids per reply.
    const std::vector<std::uint64_t> known{scid(100, 1), scid(100, 2), scid(100, 3), scid(101, 1),
                                           scid(105, 1), scid(105, 2), scid(200, 1)};
    const struct {
        const char* what;
        std::uint32_t first, count;
        std::size_t max_ids;
        std::vector<Span> expected;
    } cases[] = {
        {"all in one", 90, 100, 10, {{90, 100, {known.begin(), known.begin() + 6}}}},
        {"split between blocks", 90, 100, 3,
         {{90, 11, {scid(100, 1), scid(100, 2), scid(100, 3)}},
          {101, 89, {scid(101, 1), scid(105, 1), scid(105, 2)}}}},
        // Replies end between blocks: a block with more ids than the count goes whole.
        {"a block never split", 100, 10, 2,
         {{100, 1, {scid(100, 1), scid(100, 2), scid(100, 3)}}, {101, 4, {scid(101, 1)}},
          {105, 5, {scid(105, 1), scid(105, 2)}}}},
        // The last block of the range, split, would end an earlier reply at the range's end.
        {"the last block too", 100, 1, 2, {{100, 1, {scid(100, 1), scid(100, 2), scid(100, 3)}}}},
        {"nothing known in the range", 300, 5, 3, {{300, 5, {}}}},
        {"zero blocks asked: one block answered", 105, 0, 3, {{105, 1, {scid(105, 1), scid(105, 2)}}}},
        {"to the last block there is", 150, 0xFFFFFFFF, 3, {{150, 0xFFFFFFFF - 149, {scid(200, 1)}}}},
    };
    for (const auto& c : cases) {
        const auto got = replies(c.first, c.count, known, c.max_ids);
        ASSERT_EQ(got.size(), c.expected.size()) << c.what;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first_blocknum, c.expected[i].first) << c.what << " reply " << i;
            EXPECT_EQ(got[i].number_of_blocks, c.expected[i].blocks) << c.what << " reply " << i;
            EXPECT_EQ(gossip::decode_short_ids(got[i].encoded_short_ids).value(), c.expected[i].ids)
                << c.what << " reply " << i;
            EXPECT_EQ(got[i].sync_complete, i + 1 == got.size() ? 1 : 0) << c.what << " reply " << i;
        }
    }
    // Another chain: one complete reply, no ids.
    const auto other = replies(90, 100, known, 3, 2);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].chain_hash, chain(2));
    EXPECT_EQ(gossip::decode_short_ids(other[0].encoded_short_ids).value(), std::vector<std::uint64_t>{});
}

TEST(ShortIds, AFullReplyFitsOneMessage) {
    std::vector<std::uint64_t> known;
    for (std::uint64_t i = 0; i < 3 * gossip::MAX_IDS_PER_REPLY; ++i) known.push_back(scid(600000 + i / 4, i % 4));
    const auto got = replies(0, 0xFFFFFFFF, known, gossip::MAX_IDS_PER_REPLY);  // sizes checked inside
    EXPECT_EQ(got.size(), 3u);
    // A block with more ids than one message can carry: as many as fit, then the next block.
    std::vector<std::uint64_t> crowded;
    for (std::uint64_t i = 0; i < gossip::MAX_IDS_IN_MESSAGE + 10; ++i) crowded.push_back(scid(600000, i));
    crowded.push_back(scid(600001, 0));
    const auto split = replies(0, 0xFFFFFFFF, crowded, gossip::MAX_IDS_PER_REPLY);
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(gossip::decode_short_ids(split[0].encoded_short_ids).value().size(), gossip::MAX_IDS_IN_MESSAGE);
    EXPECT_EQ(split[0].first_blocknum + split[0].number_of_blocks, 600001u);
    EXPECT_EQ(gossip::decode_short_ids(split[1].encoded_short_ids).value(), std::vector<std::uint64_t>{scid(600001, 0)});
}

// Our replies, read back by our own query side, give back exactly the ids in the range.
TEST(ShortIds, OurQuerySideReadsOurReplies) {
    const std::vector<std::uint64_t> known{scid(100, 1), scid(100, 2), scid(100, 3), scid(101, 1), scid(105, 1)};
    gossip::ChannelRangeQuery ours(chain(1), 100, 6);
    for (const auto& reply : replies(100, 6, known, 2)) {
        EXPECT_FALSE(ours.done());
        ASSERT_TRUE(ours.take(reply).has_value());
    }
    EXPECT_TRUE(ours.done());
    EXPECT_TRUE(ours.complete());
    EXPECT_EQ(ours.ids(), known);
}

TEST(ShortIds, OurQuerySideRefusesBadReplies) {
    auto reply = [](std::uint8_t chain_fill, std::uint32_t first, std::uint32_t blocks,
                    std::vector<std::uint64_t> ids) {
        wire::ReplyChannelRange r;
        r.chain_hash = chain(chain_fill);
        r.first_blocknum = first;
        r.number_of_blocks = blocks;
        r.encoded_short_ids = gossip::encode_short_ids(ids);
        return r;
    };
    const struct {
        const char* what;
        std::vector<wire::ReplyChannelRange> sent;
        const char* error;  // of the last one
    } cases[] = {
        {"another chain", {reply(2, 100, 10, {})}, "reply_channel_range for another chain"},
        {"starts after the first block asked", {reply(1, 101, 10, {})}, "reply_channel_range out of order"},
        {"goes backwards", {reply(1, 100, 3, {}), reply(1, 99, 5, {})}, "reply_channel_range out of order"},
        {"ends before the range", {reply(1, 50, 50, {})}, "reply_channel_range outside the range asked for"},
        {"after the range was covered",
         {reply(1, 100, 10, {}), reply(1, 105, 5, {})},
         "reply_channel_range after the range asked for was covered"},
        // A peer could otherwise keep us reading replies forever without reaching the end.
        {"repeats a block",
         {reply(1, 100, 3, {scid(100, 1)}), reply(1, 100, 3, {scid(101, 1)})},
         "reply_channel_range that does not advance"},
        {"starts later, ends no further",
         {reply(1, 100, 5, {}), reply(1, 102, 3, {})},
         "reply_channel_range that does not advance"},
    };
    for (const auto& c : cases) {
        gossip::ChannelRangeQuery ours(chain(1), 100, 10);
        for (std::size_t i = 0; i + 1 < c.sent.size(); ++i) ASSERT_TRUE(ours.take(c.sent[i]).has_value()) << c.what;
        const auto last = ours.take(c.sent.back());
        ASSERT_FALSE(last.has_value()) << c.what;
        EXPECT_EQ(last.error().message, c.error) << c.what;
    }
    // The ids listed count against our bound as sent, in the range or not.
    gossip::ChannelRangeQuery bounded(chain(1), 100, 10, 3);
    ASSERT_TRUE(bounded.take(reply(1, 100, 2, {scid(5, 1), scid(100, 1)})).has_value());
    const auto past = bounded.take(reply(1, 102, 2, {scid(102, 1), scid(103, 1)}));
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error().message, "reply_channel_range past 3 short channel ids");
    // Ids outside the range asked for are dropped; a canned reply covering more is fine.
    gossip::ChannelRangeQuery ours(chain(1), 100, 10);
    ASSERT_TRUE(ours.take(reply(1, 0, 1000, {scid(5, 1), scid(100, 1), scid(109, 9), scid(110, 1)})).has_value());
    EXPECT_TRUE(ours.done());
    EXPECT_EQ(ours.ids(), (std::vector<std::uint64_t>{scid(100, 1), scid(109, 9)}));
}

}  // namespace
}  // namespace ln
