/*
 * Persists the node's wallet, invoices, peers, channels, payments and routing graph in one SQLite
 * database. Opening brings the schema up to date, one committed step per version, before a caller
 * gets the store. After that the methods run statements on the shared db_ handle: a lookup that
 * finds no row answers with an empty optional or a default, and a row that fails a check becomes
 * an error instead of being skipped. Where several rows must change together, a method opens a
 * Transaction and calls helpers such as put_lightning_payment, which open none themselves, so
 * their writes are committed as one.
 */
#include "store/node_store.hpp"
#include "store/payment_failure_codec.hpp"

#include "chain/esplora_json.hpp"
#include "gossip/graph_codec.hpp"

#include <array>
#include <cstdint>

namespace ln::store {
namespace {

// Migration N takes the schema from version N to N + 1. Append only; never edit a released one.
constexpr std::array<const char*, NodeStore::SCHEMA_VERSION> MIGRATIONS = {
    R"sql(
    CREATE TABLE wallet_chain (
        chain      INTEGER PRIMARY KEY,        -- 0 receive, 1 change
        next_index INTEGER NOT NULL CHECK (next_index >= 0)
    );
    CREATE TABLE wallet_tx (
        txid       TEXT PRIMARY KEY,           -- as explorers show it
        first_seen INTEGER NOT NULL,           -- unix time
        record     TEXT NOT NULL               -- the transaction in Esplora's JSON form
    );
    )sql",
    R"sql(
    CREATE TABLE inbound_payment (
        payment_hash   BLOB PRIMARY KEY,       -- 32 bytes
        payment_secret BLOB NOT NULL,          -- 32 bytes, as written in the invoice
        preimage_nonce BLOB NOT NULL,          -- 32 bytes; the preimage is derived from it
        amount_msat    INTEGER,                -- NULL: any amount
        description    TEXT NOT NULL,
        created_at     INTEGER NOT NULL,       -- unix time
        expiry_secs    INTEGER NOT NULL,
        bolt11         TEXT NOT NULL
    );
    )sql",
    R"sql(
    CREATE TABLE peer (
        node_id BLOB PRIMARY KEY,              -- 33-byte compressed key
        address TEXT NOT NULL                  -- host:port, IPv6 hosts in brackets
    );
    )sql",
    R"sql(
    CREATE TABLE wallet_reserved_input (
        txid         TEXT NOT NULL,            -- the output's transaction, as explorers show it
        vout         INTEGER NOT NULL CHECK (vout >= 0),
        funding_txid TEXT NOT NULL,            -- the signed, not yet broadcast, transaction spending it
        PRIMARY KEY (txid, vout)
    );
    CREATE INDEX wallet_reserved_input_by_funding ON wallet_reserved_input (funding_txid);
    )sql",
    R"sql(
    CREATE TABLE channel (
        user_channel_id BLOB PRIMARY KEY,      -- 16 bytes, chosen by this node
        channel_id      BLOB NOT NULL UNIQUE,  -- 32 bytes: the funding outpoint's id
        peer            BLOB NOT NULL,         -- 33-byte compressed key
        key_index       INTEGER NOT NULL UNIQUE CHECK (key_index >= 0),
        finished        INTEGER NOT NULL CHECK (finished IN (0, 1)),
        state           BLOB NOT NULL          -- versioned; see channel/state_codec
    );
    )sql",
    R"sql(
    CREATE TABLE lightning_payment (
        payment_hash   BLOB NOT NULL,          -- 32 bytes: the payment's id
        direction      INTEGER NOT NULL CHECK (direction IN (0, 1)),   -- 0 inbound, 1 outbound
        status         INTEGER NOT NULL CHECK (status IN (0, 1, 2)),   -- pending, succeeded, failed
        amount_msat    INTEGER NOT NULL CHECK (amount_msat >= 0),
        fee_msat       INTEGER NOT NULL CHECK (fee_msat >= 0),
        description    TEXT NOT NULL,
        created_at     INTEGER NOT NULL,       -- unix time
        preimage       BLOB,                   -- outbound, paid: 32 bytes
        failure_reason TEXT NOT NULL,
        bolt11         TEXT NOT NULL,
        channel        BLOB NOT NULL,          -- user channel id of the channel carrying the HTLC
        htlc_id        INTEGER NOT NULL CHECK (htlc_id >= 0),
        route          BLOB NOT NULL,          -- outbound: 33-byte node ids, the payee last
        PRIMARY KEY (payment_hash, direction)
    );
    CREATE INDEX lightning_payment_by_htlc ON lightning_payment (channel, htlc_id);
    )sql",
    R"sql(
    CREATE TABLE revoked_commitment (
        user_channel_id   BLOB NOT NULL,       -- 16 bytes
        commitment_number INTEGER NOT NULL CHECK (commitment_number >= 0),
        htlcs             BLOB NOT NULL,       -- versioned; see channel/state_codec
        PRIMARY KEY (user_channel_id, commitment_number)
    );
    )sql",
    R"sql(
    CREATE TABLE network_graph (
        id            INTEGER PRIMARY KEY CHECK (id = 0),   -- a single row
        rgs_timestamp INTEGER NOT NULL CHECK (rgs_timestamp BETWEEN 0 AND 4294967295),  -- next RGS request
        graph         BLOB NOT NULL                          -- versioned; see gossip/graph_codec
    );
    )sql",
    R"sql(
    CREATE TABLE forward (
        in_channel      BLOB NOT NULL,         -- user channel id of the incoming HTLC's channel
        in_htlc_id      INTEGER NOT NULL CHECK (in_htlc_id >= 0),
        payment_hash    BLOB NOT NULL,         -- 32 bytes
        in_amount_msat  INTEGER NOT NULL CHECK (in_amount_msat >= 0),
        in_cltv_expiry  INTEGER NOT NULL CHECK (in_cltv_expiry BETWEEN 0 AND 4294967295),
        out_channel     BLOB NOT NULL,         -- user channel id of the outgoing channel
        out_htlc_id     INTEGER CHECK (out_htlc_id >= 0),   -- NULL until offered
        out_amount_msat INTEGER NOT NULL CHECK (out_amount_msat BETWEEN 0 AND in_amount_msat),
        out_cltv_expiry INTEGER NOT NULL CHECK (out_cltv_expiry BETWEEN 0 AND 4294967295),
        onion           BLOB NOT NULL,         -- the next hop's packet until offered, then empty
        onion_key       BLOB NOT NULL,         -- 33 bytes: the incoming onion's ephemeral key
        state           INTEGER NOT NULL CHECK (state BETWEEN 0 AND 4),  -- decided, offered, fulfilled, failed, settled
        preimage        BLOB,                  -- 32 bytes once learnt
        failure         BLOB NOT NULL,         -- failed: the error packet for upstream
        failure_reason  TEXT NOT NULL,
        created_at      INTEGER NOT NULL,      -- unix time
        PRIMARY KEY (in_channel, in_htlc_id)
    );
    CREATE INDEX forward_by_outgoing ON forward (out_channel, out_htlc_id);
    CREATE INDEX forward_open ON forward (state) WHERE state <> 4;
    CREATE TABLE held_part (
        channel      BLOB NOT NULL,            -- user channel id
        htlc_id      INTEGER NOT NULL CHECK (htlc_id >= 0),
        payment_hash BLOB NOT NULL,            -- 32 bytes
        amount_msat  INTEGER NOT NULL CHECK (amount_msat >= 0),
        total_msat   INTEGER NOT NULL CHECK (total_msat >= 0),
        cltv_expiry  INTEGER NOT NULL CHECK (cltv_expiry BETWEEN 0 AND 4294967295),
        onion_key    BLOB NOT NULL,            -- 33 bytes
        arrived_at   INTEGER NOT NULL,         -- unix time
        state        INTEGER NOT NULL CHECK (state BETWEEN 0 AND 2),  -- held, claimed, settled
        PRIMARY KEY (channel, htlc_id)
    );
    CREATE INDEX held_part_by_hash ON held_part (payment_hash);
    CREATE TABLE peer_channel_update (
        user_channel_id BLOB PRIMARY KEY,      -- 16 bytes
        channel_update  BLOB NOT NULL          -- the peer's signed message, type first
    );
    )sql",
    R"sql(
    CREATE TABLE seen_tip (
        id     INTEGER PRIMARY KEY CHECK (id = 0),  -- a single row
        height INTEGER NOT NULL CHECK (height BETWEEN 0 AND 4294967295)
    );
    )sql",
    R"sql(
    CREATE TABLE peer_backup (
        node_id      BLOB PRIMARY KEY,         -- 33 bytes: the peer whose backup we keep
        blob         BLOB NOT NULL CHECK (length(blob) <= 65531),  -- as the peer sent it
        stored_at    INTEGER NOT NULL,         -- unix time
        unused_since INTEGER CHECK (unused_since BETWEEN 0 AND 4294967295)  -- height from which no channel with the peer ran; NULL while one does
    );
    CREATE TABLE own_backup (
        id       INTEGER PRIMARY KEY CHECK (id = 0),  -- a single row
        sequence INTEGER NOT NULL CHECK (sequence >= 0),
        record   BLOB NOT NULL                 -- versioned by the blob around it; see backup/backup_record
    );
    CREATE TABLE own_backup_peer (
        node_id            BLOB PRIMARY KEY,   -- 33 bytes
        offers_storage     INTEGER NOT NULL CHECK (offers_storage IN (0, 1)),  -- as its last init said
        sent_sequence      INTEGER CHECK (sent_sequence >= 0),       -- our last record sent to it
        confirmed_sequence INTEGER CHECK (confirmed_sequence >= 0),  -- our last record it returned intact
        last_problem       TEXT NOT NULL,      -- why its last returned copy was not trusted, or empty
        keeps_later_copy   INTEGER NOT NULL CHECK (keeps_later_copy IN (0, 1))  -- it returned a copy newer than ours or in conflict: never overwritten
    );
    )sql",
    R"sql(
    -- failed: the reason's kind and numbers (payment_failure_codec); empty before they were kept
    ALTER TABLE lightning_payment ADD COLUMN failure BLOB NOT NULL DEFAULT x'';
    )sql",
};

}  // namespace

// The order matters: the clean-up query names tables that exist only after migrate() has run. A
// failure to open or migrate is returned to the caller and no store is handed out.
Result<NodeStore> NodeStore::open(const std::filesystem::path& storage_dir) {
    auto db = Database::open(storage_dir / FILE_NAME);
    if (!db) return std::unexpected(db.error());
    NodeStore store(std::move(*db));
    auto migrated = store.migrate();
    if (!migrated) return fail("could not prepare the node store: " + migrated.error().message);
    // Earlier versions kept them after the channel finished. Only a clean-up: a store that cannot
    // write now still opens, and the next start tries again.
    (void)store.db_.execute(
        "DELETE FROM revoked_commitment WHERE user_channel_id IN (SELECT user_channel_id FROM channel WHERE finished = 1)");
    return store;
}

// Reads the schema version stored in the database and applies the entries of MIGRATIONS from that
// position on. A store that is already current passes through without a write.
Result<void> NodeStore::migrate() {
    auto version = db_.user_version();
    if (!version) return std::unexpected(version.error());
    // Checked before anything is changed: this program does not know what a later schema means, so
    // it must leave such a database untouched.
    if (*version > SCHEMA_VERSION) {
        return fail("it was written by a newer version of the program (schema " + std::to_string(*version) + ")");
    }
    // The stored version doubles as the index of the next entry. A new database starts at SQLite's
    // default of 0 and runs them all; one at version 11 starts with entry 11, the ALTER TABLE on
    // lightning_payment.
    for (auto next = *version; next < SCHEMA_VERSION; ++next) {
        // Each version gets its own transaction, so a failure in a later step keeps the steps
        // already committed, and the next start resumes from there.
        auto transaction = Transaction::begin(db_);
        if (!transaction) return std::unexpected(transaction.error());
        // One entry may hold several statements, as the one that creates forward, held_part and
        // peer_channel_update with their indexes does, so execute() has to run the whole script.
        auto applied = db_.execute(MIGRATIONS[static_cast<std::size_t>(next)]);
        if (!applied) return std::unexpected(applied.error());
        // Must stay in the same transaction as the schema change. If the tables were committed
        // without the new number, the next start would run the same CREATE TABLE again and fail.
        auto versioned = db_.set_user_version(next + 1);
        if (!versioned) return std::unexpected(versioned.error());
        auto committed = transaction->commit();
        if (!committed) return std::unexpected(committed.error());
    }
    return {};
}

// Gives the stored index of a wallet chain. A chain has no row until raise_next_index first writes
// one, and that case reads as 0, the first index.
Result<std::uint32_t> NodeStore::next_index(bip84::Chain chain) {
    auto statement = db_.prepare("SELECT next_index FROM wallet_chain WHERE chain = ?1");
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, static_cast<std::int64_t>(chain));
    // The result of step() has two layers: the outer one says whether the query failed, the inner
    // one whether there is a row. Both must be looked at before a column is read, here and in the
    // other readers.
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    return *row ? static_cast<std::uint32_t>(statement->column_int(0)) : 0u;
}

// Moves the index forward only. With 7 stored, a call with 5 leaves 7 and a call with 9 makes it
// 9, so late or repeated calls cannot hand out an index again. In the SQL, excluded is the row the
// INSERT tried to add.
Result<void> NodeStore::raise_next_index(bip84::Chain chain, std::uint32_t next) {
    auto statement = db_.prepare(
        "INSERT INTO wallet_chain (chain, next_index) VALUES (?1, ?2) "
        "ON CONFLICT (chain) DO UPDATE SET next_index = MAX(next_index, excluded.next_index)");
    if (!statement) return std::unexpected(statement.error());
    return statement->bind(1, static_cast<std::int64_t>(chain)).bind(2, static_cast<std::int64_t>(next)).run();
}

// Returns the wallet's transactions oldest first. Those with the same first_seen follow their
// rowid, which for a list written by replace_wallet_txs is the order of its vector.
Result<std::vector<WalletTxRecord>> NodeStore::load_wallet_txs() {
    auto statement = db_.prepare("SELECT record, first_seen FROM wallet_tx ORDER BY first_seen, rowid");
    if (!statement) return std::unexpected(statement.error());
    std::vector<WalletTxRecord> records;
    for (;;) {
        auto row = statement->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto tx = chain::read_tx(statement->column_text(0));
        // One unreadable record fails the whole load. Leaving it out would give the caller a
        // shorter history with no sign that something is missing.
        if (!tx) return fail("the node store holds a damaged wallet transaction: " + tx.error().message);
        records.push_back(WalletTxRecord{std::move(*tx), statement->column_int(1)});
    }
    return records;
}

// Swaps the whole table for the given list; an empty list clears it. The delete and the inserts
// share one transaction, so an error on the way returns before commit() and the cleared table is
// not made permanent.
Result<void> NodeStore::replace_wallet_txs(const std::vector<WalletTxRecord>& records) {
    auto transaction = Transaction::begin(db_);
    if (!transaction) return std::unexpected(transaction.error());
    auto cleared = db_.execute("DELETE FROM wallet_tx");
    if (!cleared) return std::unexpected(cleared.error());
    for (const auto& record : records) {
        // If a txid occurs twice in the list, the upsert keeps the first_seen of its first entry
        // and the record of its last.
        auto put = put_wallet_tx(record);
        if (!put) return put;
    }
    return transaction->commit();
}

// On a known txid only the record is replaced and the stored first_seen stays, so a transaction
// that is written again, say once it is confirmed, keeps its place in the order of
// load_wallet_txs. Changing first_seen takes replace_wallet_txs.
Result<void> NodeStore::put_wallet_tx(const WalletTxRecord& record) {
    auto statement = db_.prepare(
        "INSERT INTO wallet_tx (txid, first_seen, record) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (txid) DO UPDATE SET record = excluded.record");
    if (!statement) return std::unexpected(statement.error());
    return statement->bind(1, record.tx.txid).bind(2, record.first_seen).bind(3, chain::write_tx(record.tx)).run();
}

// Lists the wallet outputs set aside for funding transactions, in the order of their rows, each
// with the txid of the transaction that spends it.
Result<std::vector<ReservedInput>> NodeStore::load_reserved_inputs() {
    auto statement = db_.prepare("SELECT txid, vout, funding_txid FROM wallet_reserved_input ORDER BY rowid");
    if (!statement) return std::unexpected(statement.error());
    std::vector<ReservedInput> inputs;
    for (;;) {
        auto row = statement->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        const auto vout = statement->column_int(1);
        // The column is a signed 64-bit integer and the schema only demands that it is not
        // negative. Without this check a stored 4294967296 would be narrowed to 0 and point at a
        // different output.
        if (vout < 0 || vout > UINT32_MAX)
            return fail("the node store holds a damaged reserved wallet output");
        inputs.push_back(ReservedInput{statement->column_text(0), static_cast<std::uint32_t>(vout),
                                       statement->column_text(2)});
    }
    return inputs;
}

// Reserves all the inputs or none. If the second of three is already taken, the method returns
// there without reaching commit(), so the first is not kept either.
Result<void> NodeStore::reserve_inputs(const std::vector<ReservedInput>& inputs) {
    auto transaction = Transaction::begin(db_);
    if (!transaction) return std::unexpected(transaction.error());
    for (const auto& input : inputs) {
        // A plain INSERT on purpose of the key (txid, vout): an output that is already reserved
        // makes it fail. An upsert here would quietly move the output from one funding transaction
        // to another.
        auto statement =
            db_.prepare("INSERT INTO wallet_reserved_input (txid, vout, funding_txid) VALUES (?1, ?2, ?3)");
        if (!statement) return std::unexpected(statement.error());
        auto inserted = statement->bind(1, input.txid)
                            .bind(2, static_cast<std::int64_t>(input.vout))
                            .bind(3, input.funding_txid)
                            .run();
        if (!inserted) {
            return fail("could not reserve wallet output " + input.txid + ":" + std::to_string(input.vout) +
                        ": " + inserted.error().message);
        }
    }
    return transaction->commit();
}

// Frees every output held for this funding transaction with one delete, found through the index on
// funding_txid. The caller needs only the txid, not the list it once passed to reserve_inputs.
Result<void> NodeStore::release_reserved_inputs(std::string_view funding_txid) {
    auto statement = db_.prepare("DELETE FROM wallet_reserved_input WHERE funding_txid = ?1");
    if (!statement) return std::unexpected(statement.error());
    return statement->bind(1, funding_txid).run();
}

// Adds a new invoice. There is no conflict clause, so a payment hash that is already stored is
// refused, and the secret and nonce of the earlier invoice cannot be overwritten.
Result<void> NodeStore::put_inbound_payment(const invoice::InboundPayment& payment) {
    auto statement = db_.prepare(
        "INSERT INTO inbound_payment (payment_hash, payment_secret, preimage_nonce, amount_msat, "
        "description, created_at, expiry_secs, bolt11) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, payment.payment_hash).bind(2, payment.payment_secret).bind(3, payment.preimage_nonce);
    // NULL stands for an invoice that takes any amount, and find_inbound_payment turns it back
    // into an unset amount. Storing 0 instead would read back as a fixed amount of zero.
    if (payment.amount_msat) {
        statement->bind(4, static_cast<std::int64_t>(*payment.amount_msat));
    } else {
        statement->bind_null(4);
    }
    return statement->bind(5, payment.description)
        .bind(6, static_cast<std::int64_t>(payment.created_at))
        .bind(7, static_cast<std::int64_t>(payment.expiry_secs))
        .bind(8, payment.bolt11)
        .run();
}

// Looks an invoice up by its payment hash. An unknown hash is a normal answer, an empty optional;
// an error means that the query failed or the row is damaged.
Result<std::optional<invoice::InboundPayment>> NodeStore::find_inbound_payment(
    const crypto::Bytes32& payment_hash) {
    auto statement = db_.prepare_cached(
        "SELECT payment_secret, preimage_nonce, amount_msat, description, created_at, expiry_secs, bolt11 "
        "FROM inbound_payment WHERE payment_hash = ?1");
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, payment_hash);
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<invoice::InboundPayment>{};
    const auto secret = statement->column_blob(0), nonce = statement->column_blob(1);
    // Has to come before the copies below: std::copy writes as many bytes as the blob holds, and
    // the schema does not enforce the 32 bytes, so a longer blob would run past the end of the
    // destination.
    if (secret.size() != 32 || nonce.size() != 32)
        return fail("the node store holds a damaged inbound payment");
    invoice::InboundPayment payment;
    payment.payment_hash = payment_hash;
    std::copy(secret.begin(), secret.end(), payment.payment_secret.begin());
    std::copy(nonce.begin(), nonce.end(), payment.preimage_nonce.begin());
    // A NULL column leaves amount_msat unset, which is how an invoice for any amount is told from
    // one with a stated amount.
    if (const auto amount = statement->column_optional_int(2))
        payment.amount_msat = static_cast<std::uint64_t>(*amount);
    payment.description = statement->column_text(3);
    payment.created_at = static_cast<std::uint64_t>(statement->column_int(4));
    payment.expiry_secs = static_cast<std::uint64_t>(statement->column_int(5));
    payment.bolt11 = statement->column_text(6);
    return payment;
}

// Peers come back in rowid order. Since save_peer updates a known peer's row in place, a changed
// address does not move that peer in the list.
Result<std::vector<PeerRecord>> NodeStore::load_peers() {
    auto statement = db_.prepare("SELECT node_id, address FROM peer ORDER BY rowid");
    if (!statement) return std::unexpected(statement.error());
    std::vector<PeerRecord> peers;
    for (;;) {
        auto row = statement->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        peers.push_back(PeerRecord{statement->column_blob(0), statement->column_text(1)});
    }
    return peers;
}

// Each node id has one address: saving a known peer again replaces the old address instead of
// adding a second one.
Result<void> NodeStore::save_peer(const PeerRecord& peer) {
    auto statement = db_.prepare(
        "INSERT INTO peer (node_id, address) VALUES (?1, ?2) "
        "ON CONFLICT (node_id) DO UPDATE SET address = excluded.address");
    if (!statement) return std::unexpected(statement.error());
    return statement->bind(1, std::span<const std::uint8_t>(peer.node_id)).bind(2, peer.address).run();
}

Result<void> NodeStore::remove_peer(std::span<const std::uint8_t> node_id) {
    auto statement = db_.prepare("DELETE FROM peer WHERE node_id = ?1");
    if (!statement) return std::unexpected(statement.error());
    return statement->bind(1, node_id).run();
}

Result<std::vector<ChannelRecord>> NodeStore::load_channels() { return load_channel_rows(false); }

Result<std::vector<ChannelRecord>> NodeStore::load_finished_channels() { return load_channel_rows(true); }

// Shared body of load_channels and load_finished_channels. Every channel row is in exactly one of
// the two lists, because the schema limits finished to 0 or 1.
Result<std::vector<ChannelRecord>> NodeStore::load_channel_rows(bool finished) {
    // Both queries must select the same columns in the same order, since the loop below reads them
    // by position.
    auto statement = db_.prepare(finished ? "SELECT user_channel_id, channel_id, peer, key_index, finished, state "
                                            "FROM channel WHERE finished = 1 ORDER BY rowid"
                                          : "SELECT user_channel_id, channel_id, peer, key_index, finished, state "
                                            "FROM channel WHERE finished = 0 ORDER BY rowid");
    if (!statement) return std::unexpected(statement.error());
    std::vector<ChannelRecord> channels;
    for (;;) {
        auto row = statement->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        // The fields are filled by position too, so a column added to the queries has to be
        // matched here and in ChannelRecord. The state blob is passed on as stored; it is not
        // decoded at this point.
        channels.push_back(ChannelRecord{statement->column_blob(0), statement->column_blob(1), statement->column_blob(2),
                                         static_cast<std::uint32_t>(statement->column_int(3)),
                                         statement->column_int(4) != 0, statement->column_blob(5)});
    }
    return channels;
}

// Inserts a channel or updates the one with the same user_channel_id. An update leaves peer and
// key_index as first stored, even if the record now differs. The conflict clause covers only
// user_channel_id, so a channel_id or key_index that belongs to another row still fails on its
// UNIQUE constraint.
Result<void> NodeStore::save_channel(const ChannelRecord& channel) {
    auto statement = db_.prepare_cached(
        "INSERT INTO channel (user_channel_id, channel_id, peer, key_index, finished, state) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (user_channel_id) DO UPDATE SET "
        "channel_id = excluded.channel_id, finished = excluded.finished, state = excluded.state");
    if (!statement) return std::unexpected(statement.error());
    return statement->bind(1, std::span<const std::uint8_t>(channel.user_channel_id))
        .bind(2, std::span<const std::uint8_t>(channel.channel_id))
        .bind(3, std::span<const std::uint8_t>(channel.peer))
        .bind(4, static_cast<std::int64_t>(channel.key_index))
        .bind(5, static_cast<std::int64_t>(channel.finished ? 1 : 0))
        .bind(6, std::span<const std::uint8_t>(channel.state))
        .run();
}

// Writes a channel together with what changed alongside it: payments, revoked commitments and HTLC
// holds. They share one transaction, so the stored channel state cannot get ahead of the payment
// records that belong to it, or fall behind them. An error at any step returns before commit().
Result<void> NodeStore::save_channel(const ChannelRecord& channel, const std::vector<LightningPaymentRecord>& payments,
                                     const std::vector<RevokedCommitmentRecord>& revoked, const HtlcHolds& holds) {
    // With only the channel row to write, a single statement is atomic by itself and needs no
    // explicit transaction. A finished channel may not take this shortcut, because its revoked
    // commitments still have to be deleted.
    if (payments.empty() && revoked.empty() && holds.empty() && !channel.finished) return save_channel(channel);
    auto transaction = Transaction::begin(db_);
    if (!transaction) return std::unexpected(transaction.error());
    if (auto saved = save_channel(channel); !saved) return saved;
    for (const auto& payment : payments)
        if (auto put = put_lightning_payment(payment); !put) return put;
    // Once the channel is finished its revoked commitments are dropped, and those passed in by
    // this call are not written at all. Payments and holds are still saved.
    if (channel.finished) {
        if (auto forgot = delete_revoked_commitments(channel.user_channel_id); !forgot) return forgot;
        if (auto put = put_holds(holds); !put) return put;
        return transaction->commit();
    }
    for (const auto& commitment : revoked) {
        // Saving the same commitment number again replaces its HTLC blob. The row is filed under
        // the id in the commitment record, not under channel.user_channel_id, so the caller must
        // pass commitments of this channel.
        auto statement = db_.prepare_cached(
            "INSERT OR REPLACE INTO revoked_commitment (user_channel_id, commitment_number, htlcs) VALUES (?1, ?2, ?3)");
        if (!statement) return std::unexpected(statement.error());
        auto put = statement->bind(1, std::span<const std::uint8_t>(commitment.user_channel_id))
                       .bind(2, static_cast<std::int64_t>(commitment.commitment_number))
                       .bind(3, std::span<const std::uint8_t>(commitment.htlcs))
                       .run();
        if (!put) return put;
    }
    if (auto put = put_holds(holds); !put) return put;
    return transaction->commit();
}

// Deletes a channel's revoked commitments as an operation of its own, for use outside the saving
// of a channel.
Result<void> NodeStore::forget_revoked_commitments(std::span<const std::uint8_t> user_channel_id) {
    auto transaction = Transaction::begin(db_);
    if (!transaction) return std::unexpected(transaction.error());
    if (auto deleted = delete_revoked_commitments(user_channel_id); !deleted) return deleted;
    return transaction->commit();
}

// Opens no transaction, because both callers, save_channel and forget_revoked_commitments, have
// already begun one and commit it themselves.
Result<void> NodeStore::delete_revoked_commitments(std::span<const std::uint8_t> user_channel_id) {
    auto statement = db_.prepare_cached("DELETE FROM revoked_commitment WHERE user_channel_id = ?1");
    if (!statement) return std::unexpected(statement.error());
    return statement->bind(1, user_channel_id).run();
}

// Tells two cases apart: a commitment with no row gives an empty optional, while a stored one
// gives its blob, even if that blob has no bytes. The blob is returned undecoded.
Result<std::optional<std::vector<std::uint8_t>>> NodeStore::revoked_commitment_htlcs(
    std::span<const std::uint8_t> user_channel_id, std::uint64_t number) {
    auto statement = db_.prepare_cached(
        "SELECT htlcs FROM revoked_commitment WHERE user_channel_id = ?1 AND commitment_number = ?2");
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, user_channel_id).bind(2, static_cast<std::int64_t>(number));
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::vector<std::uint8_t>>{};
    return std::optional<std::vector<std::uint8_t>>{statement->column_blob(0)};
}

// Stores a batch of payments as a unit: if one cannot be written, the method returns before
// commit() and none of the batch is kept.
Result<void> NodeStore::put_lightning_payments(const std::vector<LightningPaymentRecord>& payments) {
    auto transaction = Transaction::begin(db_);
    if (!transaction) return std::unexpected(transaction.error());
    for (const auto& payment : payments)
        if (auto put = put_lightning_payment(payment); !put) return put;
    return transaction->commit();
}

// Inserts a payment or overwrites the row with the same hash and direction. The final WHERE guards
// the update as a whole: if an outbound payment is stored with status 1 and the new record says 0
// or 2, no column changes, and SQLite treats that as a no-op, not an error. A new record with
// status 1 still updates the row, and inbound payments are not restricted.
Result<void> NodeStore::put_lightning_payment(const LightningPaymentRecord& p) {
    auto statement = db_.prepare_cached(
        "INSERT INTO lightning_payment (payment_hash, direction, status, amount_msat, fee_msat, "
        "description, created_at, preimage, failure_reason, bolt11, channel, htlc_id, route, failure) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
        "ON CONFLICT (payment_hash, direction) DO UPDATE SET status = excluded.status, "
        "amount_msat = excluded.amount_msat, fee_msat = excluded.fee_msat, description = excluded.description, "
        "created_at = excluded.created_at, preimage = excluded.preimage, failure_reason = excluded.failure_reason, "
        "bolt11 = excluded.bolt11, channel = excluded.channel, htlc_id = excluded.htlc_id, route = excluded.route, "
        "failure = excluded.failure "
        // A payment of ours proven by its preimage stays paid, whatever an older copy of its record says.
        "WHERE NOT (lightning_payment.direction = 1 AND lightning_payment.status = 1 AND excluded.status != 1)");
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, p.payment_hash)
        .bind(2, static_cast<std::int64_t>(p.direction))
        .bind(3, static_cast<std::int64_t>(p.status))
        .bind(4, static_cast<std::int64_t>(p.amount_msat))
        .bind(5, static_cast<std::int64_t>(p.fee_msat))
        .bind(6, p.description)
        .bind(7, p.created_at);
    // The column allows NULL, and payment_from_row takes an empty value as no preimage, so a
    // payment without one reads back unset instead of as 32 zero bytes.
    if (p.preimage) {
        statement->bind(8, *p.preimage);
    } else {
        statement->bind_null(8);
    }
    // The failure column is NOT NULL, so a payment without a failure stores an empty blob. The
    // bytes are kept in a local because bind() is given only a span of them, and they must last
    // until run() is done.
    const auto failure = p.failure ? encode_payment_failure(*p.failure) : std::vector<std::uint8_t>{};
    return statement->bind(9, p.failure_reason)
        .bind(10, p.bolt11)
        .bind(11, std::span<const std::uint8_t>(p.channel))
        .bind(12, static_cast<std::int64_t>(p.htlc_id))
        .bind(13, std::span<const std::uint8_t>(p.route))
        .bind(14, std::span<const std::uint8_t>(failure))
        .run();
}

namespace {

// The order of these columns is a contract with payment_from_row, which reads them by number. The
// trailing space matters as well: callers append their WHERE or ORDER BY directly to this text.
constexpr const char* PAYMENT_COLUMNS =
    "SELECT payment_hash, direction, status, amount_msat, fee_msat, description, created_at, preimage, "
    "failure_reason, bolt11, channel, htlc_id, route, failure FROM lightning_payment ";

// Builds a payment from the row the statement stands on, so the caller must have stepped to one
// first. It does not step the statement itself.
Result<LightningPaymentRecord> payment_from_row(const Statement& row) {
    LightningPaymentRecord p;
    const auto hash = row.column_blob(0);
    const auto direction = row.column_int(1), status = row.column_int(2);
    const auto preimage = row.column_blob(7);
    // Everything is checked before it is converted. The codes are cast straight to enums, an
    // amount of -1 would become 18446744073709551615 as an unsigned number, and the hash and
    // preimage are copied at the length they have in the row.
    if (hash.size() != 32 || direction < 0 || direction > 1 || status < 0 || status > 2 ||
        !(preimage.empty() || preimage.size() == 32) || row.column_int(3) < 0 || row.column_int(4) < 0 ||
        row.column_int(11) < 0)
        return fail("the node store holds a damaged Lightning payment");
    std::copy(hash.begin(), hash.end(), p.payment_hash.begin());
    p.direction = static_cast<PaymentDirectionCode>(direction);
    p.status = static_cast<PaymentStatusCode>(status);
    p.amount_msat = static_cast<std::uint64_t>(row.column_int(3));
    p.fee_msat = static_cast<std::uint64_t>(row.column_int(4));
    p.description = row.column_text(5);
    p.created_at = row.column_int(6);
    if (!preimage.empty()) {
        p.preimage.emplace();
        std::copy(preimage.begin(), preimage.end(), p.preimage->begin());
    }
    p.failure_reason = row.column_text(8);
    p.bolt11 = row.column_text(9);
    p.channel = row.column_blob(10);
    p.htlc_id = static_cast<std::uint64_t>(row.column_int(11));
    p.route = row.column_blob(12);
    // The text of a failure is not taken from the blob but from the failure_reason column, so the
    // two agree. If decoding gives no failure, the field stays unset and failure_reason alone
    // tells what happened.
    if (p.failure = decode_payment_failure(row.column_blob(13)); p.failure) p.failure->message = p.failure_reason;
    return p;
}

// Runs a statement whose parameters are already bound and reads at most one row; further rows are
// ignored. It keeps three outcomes apart: a failed query or damaged row, no row, and a payment.
Result<std::optional<LightningPaymentRecord>> first_payment(Statement& statement) {
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<LightningPaymentRecord>{};
    auto payment = payment_from_row(statement);
    if (!payment) return std::unexpected(payment.error());
    return std::optional<LightningPaymentRecord>{std::move(*payment)};
}

}  // namespace

// The direction is part of the key because one hash can be stored twice, once inbound and once
// outbound, as when the node pays its own invoice. Together they match at most one row.
Result<std::optional<LightningPaymentRecord>> NodeStore::find_lightning_payment(const crypto::Bytes32& payment_hash,
                                                                                PaymentDirectionCode direction) {
    auto statement = db_.prepare_cached(std::string(PAYMENT_COLUMNS) + "WHERE payment_hash = ?1 AND direction = ?2");
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, payment_hash).bind(2, static_cast<std::int64_t>(direction));
    return first_payment(*statement);
}

// Finds the payment of ours that an HTLC on this channel belongs to. The direction filter is
// needed because each side of a channel numbers its own HTLCs: HTLC 3 that we offered and HTLC 3
// that the peer offered can both be stored under the same channel.
Result<std::optional<LightningPaymentRecord>> NodeStore::find_outbound_by_htlc(std::span<const std::uint8_t> channel,
                                                                               std::uint64_t htlc_id) {
    auto statement =
        db_.prepare_cached(std::string(PAYMENT_COLUMNS) + "WHERE channel = ?1 AND htlc_id = ?2 AND direction = 1");
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, channel).bind(2, static_cast<std::int64_t>(htlc_id));
    return first_payment(*statement);
}

// Returns payments of both directions and every status, oldest first, with rowid deciding between
// equal times. A single damaged row fails the whole list, as in load_wallet_txs.
Result<std::vector<LightningPaymentRecord>> NodeStore::load_lightning_payments() {
    auto statement = db_.prepare(std::string(PAYMENT_COLUMNS) + "ORDER BY created_at, rowid");
    if (!statement) return std::unexpected(statement.error());
    std::vector<LightningPaymentRecord> payments;
    while (true) {
        auto row = statement->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return payments;
        auto payment = payment_from_row(*statement);
        if (!payment) return std::unexpected(payment.error());
        payments.push_back(std::move(*payment));
    }
}

// Gives the highest key index in use, not the next free one. Finished channels are counted too, so
// a caller that continues from this value does not reuse the index of a closed channel.
Result<std::optional<std::uint32_t>> NodeStore::max_channel_key_index() {
    auto statement = db_.prepare("SELECT MAX(key_index) FROM channel");
    if (!statement) return std::unexpected(statement.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    // MAX over an empty table still yields one row, holding NULL. That is why the absence of
    // channels is recognised by the column here and not by a missing row.
    const auto value = statement->column_optional_int(0);
    if (!value) return std::optional<std::uint32_t>{};
    return std::optional<std::uint32_t>{static_cast<std::uint32_t>(*value)};
}

// Keeps one height in the single row with id 0. Unlike raise_next_index it simply overwrites, so
// the height may also go down: 799998 saved after 800000 is what seen_tip then returns.
Result<void> NodeStore::save_seen_tip(std::uint32_t height) {
    auto statement = db_.prepare_cached(
        "INSERT INTO seen_tip (id, height) VALUES (0, ?1) ON CONFLICT (id) DO UPDATE SET height = "
        "excluded.height");
    if (!statement) return std::unexpected(statement.error());
    auto saved = statement->bind(1, static_cast<std::int64_t>(height)).run();
    if (!saved) return fail("could not save the chain tip: " + saved.error().message);
    return {};
}

// An empty optional means that no tip was ever saved, which is different from a saved height of 0.
Result<std::optional<std::uint32_t>> NodeStore::seen_tip() {
    auto statement = db_.prepare("SELECT height FROM seen_tip WHERE id = 0");
    if (!statement) return std::unexpected(statement.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::uint32_t>{};
    return std::optional<std::uint32_t>{static_cast<std::uint32_t>(statement->column_int(0))};
}

// Replaces the stored graph with a full encoding of the given one. The blob is a named local so
// that it lives until the statement has run.
Result<void> NodeStore::save_network_graph(const gossip::NetworkGraph& graph) {
    const auto blob = gossip::encode_graph(graph);
    // One row holds both, so the timestamp never describes a graph other than the one beside it.
    auto statement = db_.prepare(
        "INSERT INTO network_graph (id, rgs_timestamp, graph) VALUES (0, ?1, ?2) "
        "ON CONFLICT (id) DO UPDATE SET rgs_timestamp = excluded.rgs_timestamp, graph = excluded.graph");
    if (!statement) return std::unexpected(statement.error());
    auto saved = statement->bind(1, static_cast<std::int64_t>(graph.rgs_timestamp())).bind(2, blob).run();
    if (!saved) return fail("could not save the network graph: " + saved.error().message);
    return {};
}

// No row gives an empty optional, so a node without a saved graph can be told from one whose graph
// cannot be read, which is an error.
Result<std::optional<gossip::NetworkGraph>> NodeStore::load_network_graph() {
    auto statement = db_.prepare("SELECT rgs_timestamp, graph FROM network_graph WHERE id = 0");
    if (!statement) return std::unexpected(statement.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<gossip::NetworkGraph>{};
    const auto timestamp = statement->column_int(0);
    // Checked before the cast to 32 bits, which would otherwise wrap a larger number into a wrong
    // but plausible time. The timestamp is then passed to decode_graph, because it is stored in
    // its own column beside the blob.
    if (timestamp < 0 || timestamp > UINT32_MAX) return fail("the node store holds a damaged network graph");
    auto graph = gossip::decode_graph(statement->column_blob(1), static_cast<std::uint32_t>(timestamp));
    if (!graph) return fail("the node store holds a damaged network graph: " + graph.error().message);
    return std::optional<gossip::NetworkGraph>{std::move(*graph)};
}

}  // namespace ln::store
