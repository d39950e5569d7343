// Forwards and held parts of multi-part payments in the node store: written with the channel
// state in one transaction, found again by either HTLC after the store reopens, settled ones out
// of the open lists, and a damaged row refused rather than read as something else.
#include "store/node_store.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

namespace ln::store {
namespace {

// Round-trips forwards and held parts through a NodeStore on a temporary folder. Small builders
// fill whole records from one or two varying arguments, so a test can build an equal record again
// and compare it with what was loaded. Tests write through save_channel or put_records, and where
// persistence matters they close the store by ending a scope before opening it again. The times in
// the records grow with the HTLC id, which fixes the order the loads must return. The failure
// tests break one record, or overwrite columns through a raw Database, and check what the store
// then reports.
ForwardRecord forward(std::uint8_t in_channel, std::uint64_t in_id) {
    ForwardRecord f;
    f.in_channel.assign(16, in_channel);
    f.in_htlc_id = in_id;
    f.payment_hash.fill(0x42);
    f.in_amount_msat = 1'001'100;
    f.in_cltv_expiry = 900;
    f.out_channel.assign(16, 0xcc);
    f.out_amount_msat = 1'000'000;
    f.out_cltv_expiry = 828;
    f.onion.assign(1366, 0x07);
    f.onion_key.assign(33, 0x02);
    f.created_at = 1'700'000'000 + static_cast<std::int64_t>(in_id);
    return f;
}

// Parts built here share one payment hash, so find_parts returns them together whatever their ids
// or states. One part carries 30,000 of a 50,000 msat total, so no single part completes the
// payment.
HeldPartRecord part(std::uint64_t id, HeldPartStateCode state) {
    HeldPartRecord p;
    p.channel.assign(16, 0xaa);
    p.htlc_id = id;
    p.payment_hash.fill(0x51);
    p.amount_msat = 30'000;
    p.total_msat = 50'000;
    p.cltv_expiry = 700;
    p.onion_key.assign(33, 0x03);
    p.arrived_at = 1'700'000'000 + static_cast<std::int64_t>(id);
    p.state = state;
    return p;
}

// Its user_channel_id is the same sixteen 0xaa bytes that part() and forward(0xaa, ...) use, so
// the row and those holds belong to one channel.
ChannelRecord channel_row() {
    ChannelRecord c;
    c.user_channel_id.assign(16, 0xaa);
    c.channel_id.assign(32, 0x01);
    c.peer.assign(33, 0x02);
    c.state = {1, 2, 3};
    return c;
}

TEST(HtlcHoldsStore, KeepsEachStepAndFindsItByEitherHtlc) {
    test::TempFolder folder;
    ForwardRecord offered = forward(0xaa, 7);
    offered.state = ForwardStateCode::Offered;
    offered.out_htlc_id = 3;
    // The offered record carries no onion, so the equality checks below also prove that the onion
    // of the decided row is gone after the replacement.
    offered.onion.clear();
    {
        auto store = NodeStore::open(folder.path()).value();
        EXPECT_EQ(store.schema_version().value(), NodeStore::SCHEMA_VERSION);
        HtlcHolds holds{{forward(0xaa, 7), forward(0xab, 1)}, {part(1, HeldPartStateCode::Held)}};
        ASSERT_TRUE(store.save_channel(channel_row(), {}, {}, holds));
        // The offer replaces the decided record: one row per incoming HTLC.
        ASSERT_TRUE(store.put_records({}, HtlcHolds{{offered}, {part(2, HeldPartStateCode::Claimed)}}));
    }
    auto store = NodeStore::open(folder.path()).value();
    auto open = store.load_open_forwards().value();
    ASSERT_EQ(open.size(), 2u);
    // Oldest first.
    EXPECT_EQ(open[0], forward(0xab, 1));
    // Created at 1,700,000,007 against 1,700,000,001 for the other forward, so it comes second
    // although its incoming channel id sorts lower.
    EXPECT_EQ(open[1], offered);
    EXPECT_EQ(store.find_forward(offered.in_channel, 7).value(), offered);
    EXPECT_EQ(store.find_forward_by_outgoing(offered.out_channel, 3).value(), offered);
    // No forward has outgoing id 4. The lookup still succeeds and holds an empty optional, so "not
    // found" stays apart from a store error.
    EXPECT_EQ(store.find_forward_by_outgoing(offered.out_channel, 4).value(), std::nullopt);
    EXPECT_EQ(store.forward_preimage(offered.payment_hash).value(), std::nullopt);
    // 1,001,100 msat in less 1,000,000 msat out leaves 1,100.
    EXPECT_EQ(open[1].fee_msat(), 1'100u);

    ForwardRecord settled = offered;
    settled.state = ForwardStateCode::Settled;
    settled.preimage.emplace().fill(0x99);
    // Both writes hit rows that already exist: the forward by its incoming HTLC, the part by
    // channel and id 1. The counts below would be higher if either were inserted anew.
    ASSERT_TRUE(store.put_records({}, HtlcHolds{{settled}, {part(1, HeldPartStateCode::Settled)}}));
    EXPECT_EQ(store.load_open_forwards().value().size(), 1u);
    EXPECT_EQ(store.forward_preimage(offered.payment_hash).value(), settled.preimage);
    // Only the hash of this temporary part is used; its Held state plays no role in the lookup.
    auto parts = store.find_parts(part(1, HeldPartStateCode::Held).payment_hash).value();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], part(1, HeldPartStateCode::Settled));
    EXPECT_EQ(parts[1], part(2, HeldPartStateCode::Claimed));
    // A claimed part still counts as open; only the settled one has left the list.
    EXPECT_EQ(store.load_open_parts().value(), std::vector<HeldPartRecord>{part(2, HeldPartStateCode::Claimed)});
}

// The peer forgot an HTLC of ours it never signed, and our next HTLC on that channel took its
// id again: the forward still offered under the id is the one an answer belongs to.
TEST(HtlcHoldsStore, AnOutgoingIdUsedAgainFindsTheForwardStillOffered) {
    test::TempFolder folder;
    auto store = NodeStore::open(folder.path()).value();
    ForwardRecord earlier = forward(0xaa, 7);
    earlier.state = ForwardStateCode::Settled;
    earlier.out_htlc_id = 3;
    earlier.onion.clear();
    // Created at 1,700,000,001, before the settled forward's 1,700,000,007, though it is written
    // second. Picking the newest created_at would therefore return the wrong row; the state has to
    // decide.
    ForwardRecord later = forward(0xab, 1);
    later.state = ForwardStateCode::Offered;
    later.out_htlc_id = 3;
    later.onion.clear();
    ASSERT_TRUE(store.put_records({}, HtlcHolds{{earlier}, {}}));
    ASSERT_TRUE(store.put_records({}, HtlcHolds{{later}, {}}));
    EXPECT_EQ(store.find_forward_by_outgoing(later.out_channel, 3).value(), later);
}

TEST(HtlcHoldsStore, AStateThatCannotBeStoredTakesItsHoldsWithIt) {
    test::TempFolder folder;
    auto store = NodeStore::open(folder.path()).value();
    ForwardRecord broken = forward(0xaa, 1);
    // 1,001,101 msat out against 1,001,100 in, one more than the forward brings.
    broken.out_amount_msat = broken.in_amount_msat + 1;  // refused by the table's check
    // The valid forward stands first in the batch, so the empty lists below show that a good
    // record goes too when a later one is refused.
    EXPECT_FALSE(store.save_channel(channel_row(), {}, {}, HtlcHolds{{forward(0xab, 2), broken}, {}}));
    EXPECT_TRUE(store.load_open_forwards().value().empty());
    EXPECT_TRUE(store.load_channels().value().empty());
}

TEST(HtlcHoldsStore, RefusesDamagedRows) {
    test::TempFolder folder;
    {
        auto store = NodeStore::open(folder.path()).value();
        ASSERT_TRUE(store.put_records({}, HtlcHolds{{forward(0xaa, 1)}, {part(1, HeldPartStateCode::Held)}}));
    }
    {
        auto db = Database::open(folder.path() / NodeStore::FILE_NAME).value();
        const std::vector<std::uint8_t> short_key{0x02, 0x03};
        // Two bytes where the key takes 33. With no WHERE clause the update reaches every row,
        // here just the one.
        ASSERT_TRUE(db.prepare("UPDATE forward SET onion_key = ?1").value().bind(1, short_key).run());
        ASSERT_TRUE(db.prepare("UPDATE held_part SET payment_hash = ?1").value().bind(1, short_key).run());
    }
    // Opening still succeeds, since the damage only shows when the rows are read.
    auto store = NodeStore::open(folder.path()).value();
    auto forwards = store.load_open_forwards();
    ASSERT_FALSE(forwards);
    EXPECT_NE(forwards.error().message.find("damaged forward"), std::string::npos);
    auto parts = store.load_open_parts();
    ASSERT_FALSE(parts);
    EXPECT_NE(parts.error().message.find("damaged part"), std::string::npos);
}

}  // namespace
}  // namespace ln::store
