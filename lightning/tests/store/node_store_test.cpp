// The node store: schema versioning, the wallet's address indices, transaction cache and
// reserved outputs, Lightning payment records.
#include "store/node_store.hpp"

#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace ln::store {
namespace {

using bip84::Chain;

// Exercises NodeStore on temporary folders: address counters, the last seen tip, cached
// transactions, reserved outputs, payments and revoked commitments, and then the statement cache
// of the Database beneath it. Builders make complete records from a few arguments, and equality
// against a rebuilt or kept record is the main check. Where data must outlive the process, an
// inner scope destroys the first store before a second one opens the same file. Some tests prepare
// the file through a raw Database to reach states the store itself would not write.
chain::EsploraTx sample_tx(char digit, bool confirmed) {
    chain::EsploraTx tx;
    tx.txid = std::string(64, digit);
    tx.version = 2;
    tx.locktime = 500;
    tx.weight = 561;
    tx.fee = 141;
    tx.inputs.push_back({std::string(64, 'f'), 3, false, 0xfffffffd, chain::TxOutput{{0x00, 0x14, 0x01}, 9000}});
    // The 9,000 input less the fee of 141.
    tx.outputs.push_back({{0x00, 0x14, 0x02}, 8859});
    // An unconfirmed transaction keeps the default status, so the same digit with the other flag
    // gives one txid in both states.
    if (confirmed) tx.status = {true, 441, std::string(64, 'b'), 1797436907};
    return tx;
}

TEST(NodeStore, AddressIndicesPersistAndNeverGoBack) {
    test::TempFolder folder;
    {
        auto store = NodeStore::open(folder.path());
        ASSERT_TRUE(store) << store.error().message;
        EXPECT_EQ(store->schema_version().value(), NodeStore::SCHEMA_VERSION);
        EXPECT_EQ(store->next_index(Chain::Receive).value(), 0u);
        ASSERT_TRUE(store->raise_next_index(Chain::Receive, 5));
        // Ignoring a lower index is still a success, so a caller need not read the counter first.
        // Going back to 3 would hand out addresses 3 and 4 again.
        ASSERT_TRUE(store->raise_next_index(Chain::Receive, 3));  // lower: ignored
        ASSERT_TRUE(store->raise_next_index(Chain::Change, 2));
    }
    auto again = NodeStore::open(folder.path());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->next_index(Chain::Receive).value(), 5u);
    // Each chain has its own counter: raising Receive to 5 left Change at 2.
    EXPECT_EQ(again->next_index(Chain::Change).value(), 2u);
}

// The tip the node last saw survives a restart: the next start tells how long it was away.
TEST(NodeStore, KeepsTheLastSeenTip) {
    test::TempFolder folder;
    {
        auto store = NodeStore::open(folder.path()).value();
        EXPECT_EQ(store.seen_tip().value(), std::nullopt);
        ASSERT_TRUE(store.save_seen_tip(800'000));
        // The second save replaces the first, since the store keeps one height and no list.
        ASSERT_TRUE(store.save_seen_tip(800'006));
    }
    EXPECT_EQ(NodeStore::open(folder.path()).value().seen_tip().value(), 800'006u);
}

TEST(NodeStore, TransactionCacheRoundTrips) {
    test::TempFolder folder;
    auto store = NodeStore::open(folder.path()).value();
    const std::vector<WalletTxRecord> records = {{sample_tx('a', true), 100}, {sample_tx('c', false), 200}};
    ASSERT_TRUE(store.replace_wallet_txs(records));
    auto loaded = store.load_wallet_txs().value();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].tx, records[0].tx);
    EXPECT_EQ(loaded[1].tx, records[1].tx);
    EXPECT_EQ(loaded[1].first_seen, 200);

    // An update keeps the time first seen; a replacement drops what it does not list.
    ASSERT_TRUE(store.put_wallet_tx({sample_tx('c', true), 999}));
    loaded = store.load_wallet_txs().value();
    // The txid made from 'c' was already cached, so the put changed the row in place and it is
    // still second.
    EXPECT_TRUE(loaded[1].tx.status.confirmed);
    EXPECT_EQ(loaded[1].first_seen, 200);
    ASSERT_TRUE(store.replace_wallet_txs({records[1]}));
    EXPECT_EQ(store.load_wallet_txs().value().size(), 1u);
}

// All or nothing: a batch with one output reserved already leaves no trace, and the batch of
// one funding transaction is released without touching another's.
TEST(NodeStore, ReservedInputsAreAllOrNothingAndPersist) {
    test::TempFolder folder;
    const ReservedInput a{std::string(64, 'a'), 0, std::string(64, 'f')};
    const ReservedInput b{std::string(64, 'a'), 1, std::string(64, 'f')};
    const ReservedInput c{std::string(64, 'c'), 7, std::string(64, 'e')};
    {
        auto store = NodeStore::open(folder.path()).value();
        ASSERT_TRUE(store.reserve_inputs({a, b}));
        // The same outpoint as a but for another funding transaction: txid and vout alone decide
        // whether an output is taken.
        const ReservedInput taken{a.txid, a.vout, std::string(64, 'e')};
        // c is free and comes first in the batch, so it has to be undone when taken is refused.
        EXPECT_FALSE(store.reserve_inputs({c, taken}));
        EXPECT_EQ(store.load_reserved_inputs().value(), (std::vector<ReservedInput>{a, b}));
        // Succeeds only because the failed batch left no reservation of c behind.
        ASSERT_TRUE(store.reserve_inputs({c}));
    }
    auto store = NodeStore::open(folder.path()).value();
    EXPECT_EQ(store.load_reserved_inputs().value(), (std::vector<ReservedInput>{a, b, c}));
    ASSERT_TRUE(store.release_reserved_inputs(a.funding_txid));
    // No reservation carries this funding txid; releasing nothing is a success and leaves c alone.
    ASSERT_TRUE(store.release_reserved_inputs(std::string(64, '0')));
    EXPECT_EQ(store.load_reserved_inputs().value(), (std::vector<ReservedInput>{c}));
}

TEST(NodeStore, RefusesNewerSchemasAndForeignFiles) {
    test::TempFolder folder;
    {
        auto db = Database::open(folder.path() / NodeStore::FILE_NAME).value();
        // The file holds no tables, only a version one above the supported one, so the number by
        // itself must be enough for a refusal.
        ASSERT_TRUE(db.set_user_version(NodeStore::SCHEMA_VERSION + 1));
    }
    auto newer = NodeStore::open(folder.path());
    ASSERT_FALSE(newer);
    EXPECT_NE(newer.error().message.find("newer version"), std::string::npos) << newer.error().message;

    test::TempFolder other;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the store opens it.
    std::ofstream(other.path() / NodeStore::FILE_NAME) << "this is not a database, just text long enough to matter";
    auto foreign = NodeStore::open(other.path());
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().message.find("node store"), std::string::npos) << foreign.error().message;

    // The parent folders do not exist, and opening fails instead of creating them.
    auto missing = NodeStore::open(other.path() / "no" / "such" / "folder");
    EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace ln::store

namespace ln::store {
namespace {

// The hash byte doubles as the HTLC id, so payment(2, ...) is found under HTLC 2. The channel
// bytes match channel_record(), and the description is not ASCII, so text encoding is part of the
// round trip.
LightningPaymentRecord payment(std::uint8_t hash, PaymentDirectionCode direction, std::int64_t at) {
    LightningPaymentRecord p;
    p.payment_hash.fill(hash);
    p.direction = direction;
    p.amount_msat = 1'000;
    p.description = "кофе";
    p.created_at = at;
    p.channel.assign(16, 0x0c);
    p.htlc_id = hash;
    p.route.assign(33, 0x02);
    return p;
}

// The single state byte marks which save a loaded row came from.
ChannelRecord channel_record(std::uint8_t state) {
    ChannelRecord c;
    c.user_channel_id.assign(16, 0x0c);
    c.channel_id.assign(32, 0x0d);
    c.peer.assign(33, 0x02);
    c.state = {state};
    return c;
}

TEST(NodeStore, LightningPaymentsRoundTripAndGoWithTheirChannelState) {
    test::TempFolder folder;
    auto store = NodeStore::open(folder.path()).value();
    auto paid = payment(1, PaymentDirectionCode::Outbound, 20);
    paid.status = PaymentStatusCode::Succeeded;
    paid.preimage.emplace();
    paid.preimage->fill(0x77);
    auto refused = payment(4, PaymentDirectionCode::Outbound, 40);
    std::array<std::uint8_t, 33> node{};
    node.fill(0x03);
    refused.mark_failed(PaymentFailure{.kind = PaymentFailureKind::TimedOut,
                                       .attempts = 4,
                                       .last = PaymentFailureKind::RouteRefused,
                                       .refusal = PaymentRefusal{2, 3, node, 0x1007},
                                       .message = "the payment timed out after 4 attempts; last failure: …"});
    // Passed with times 20, 10 and 40, so the load has to sort them rather than return them as
    // written.
    ASSERT_TRUE(store.save_channel(channel_record(1), {paid, payment(2, PaymentDirectionCode::Inbound, 10), refused}));
    auto all = store.load_lightning_payments().value();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], payment(2, PaymentDirectionCode::Inbound, 10));  // oldest first
    EXPECT_EQ(all[1], paid);
    EXPECT_EQ(all[2], refused);  // the reason's kind, numbers and node come back with its words
    EXPECT_EQ(store.find_outbound_by_htlc(paid.channel, 1).value(), paid);
    EXPECT_FALSE(store.find_outbound_by_htlc(paid.channel, 2).value());  // that one is inbound
    // The hash exists, but as an outbound payment; a lookup needs hash and direction to match.
    EXPECT_FALSE(store.find_lightning_payment(paid.payment_hash, PaymentDirectionCode::Inbound).value());

    // A record the store refuses takes the channel state down with it: neither is written.
    auto broken = payment(3, PaymentDirectionCode::Outbound, 30);
    // 2^63 is one more than SQLite's signed 64-bit integer can hold.
    broken.amount_msat = std::uint64_t{1} << 63;
    EXPECT_FALSE(store.save_channel(channel_record(2), {broken}));
    // Still the byte from the first save, not the 2 that went with the refused payment.
    EXPECT_EQ(store.load_channels().value().at(0).state, std::vector<std::uint8_t>{1});
    EXPECT_EQ(store.load_lightning_payments().value().size(), 3u);
}

TEST(NodeStore, RevokedCommitmentsGoWhenTheirChannelIsFinished) {
    test::TempFolder folder;
    auto closing = channel_record(1);
    auto other = channel_record(1);
    // Separate ids make this a second channel, the control that must keep its rows while the first
    // one is finished.
    other.user_channel_id.assign(16, 0x0e);
    other.channel_id.assign(32, 0x0f);
    other.key_index = 1;
    const auto revoked = [](const ChannelRecord& c, std::uint64_t number) {
        return RevokedCommitmentRecord{c.user_channel_id, number, {0x01, 0x02}};
    };
    // The store is a parameter because the check runs on both the first store and the reopened
    // one.
    const auto kept = [&](NodeStore& store, const ChannelRecord& c, std::uint64_t number) {
        return store.revoked_commitment_htlcs(c.user_channel_id, number).value().has_value();
    };
    {
        auto store = NodeStore::open(folder.path()).value();
        ASSERT_TRUE(store.save_channel(closing, {}, {revoked(closing, 3), revoked(closing, 4)}));
        ASSERT_TRUE(store.save_channel(other, {}, {revoked(other, 3)}));
        ASSERT_TRUE(kept(store, closing, 3) && kept(store, closing, 4));

        // Saved finished, the channel takes its rows with it; a late row is not written either.
        closing.finished = true;
        // Row 5 arrives in the very save that marks the channel finished, so removing the older
        // rows alone would not be enough.
        ASSERT_TRUE(store.save_channel(closing, {}, {revoked(closing, 5)}));
        EXPECT_FALSE(kept(store, closing, 3) || kept(store, closing, 4) || kept(store, closing, 5));
        // Both channels had a commitment numbered 3; only the row of the finished one went.
        EXPECT_TRUE(kept(store, other, 3));
        ASSERT_TRUE(store.forget_revoked_commitments(other.user_channel_id));
        EXPECT_FALSE(kept(store, other, 3));
    }
    // Rows an earlier version left behind a finished channel go when the store opens.
    {
        auto db = Database::open(folder.path() / NodeStore::FILE_NAME).value();
        // The blob is the closing channel's id, sixteen 0x0c bytes. Writing it directly goes round
        // save_channel, which would have dropped the row for a finished channel.
        ASSERT_TRUE(db.execute("INSERT INTO revoked_commitment VALUES (x'0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c', 7, x'01')"));
    }
    // The channel row saved as finished is still in the file, and it marks row 7 for removal
    // during the open.
    auto reopened = NodeStore::open(folder.path()).value();
    EXPECT_FALSE(kept(reopened, closing, 7));
}

TEST(Database, CachedStatementsAreLentOnceAndComeBackRewound) {
    test::TempFolder folder;
    auto db = Database::open(folder.path() / "test.sqlite3").value();
    ASSERT_TRUE(db.execute("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
    const char* sql = "SELECT x FROM t ORDER BY x";
    {
        auto first = db.prepare_cached(sql).value();
        ASSERT_TRUE(first.step().value());
        EXPECT_EQ(first.column_int(0), 1);
        // Asked for again while lent: a statement of its own, from the start.
        auto second = db.prepare_cached(sql).value();
        ASSERT_TRUE(second.step().value());
        EXPECT_EQ(second.column_int(0), 1);
        // The first statement moves on to its own second row; had both shared one cursor, this
        // step would have reached 3.
        ASSERT_TRUE(first.step().value());
        EXPECT_EQ(first.column_int(0), 2);
    }
    // Given back mid-way, it starts again from the first row.
    auto again = db.prepare_cached(sql).value();
    ASSERT_TRUE(again.step().value());
    EXPECT_EQ(again.column_int(0), 1);
}

}  // namespace
}  // namespace ln::store
