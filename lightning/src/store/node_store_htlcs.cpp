// The node store's forwards, held parts of multi-part payments and peers' channel updates.
#include "store/node_store.hpp"

#include <algorithm>

namespace ln::store {
namespace {

// Saves forwards, held parts and channel updates through cached SQLite statements and turns stored
// rows back into records. Each record SELECT pairs with a row reader, forward_from_row or
// part_from_row, which checks the signed values SQLite returns before converting them to narrower
// or unsigned fields. The helpers all_rows and first_row step the statement and hand back the
// first error, so one damaged row fails the whole load instead of being skipped. put_holds opens
// no transaction itself; put_records puts it and the payments inside one.
constexpr const char* FORWARD_COLUMNS =
    "SELECT in_channel, in_htlc_id, payment_hash, in_amount_msat, in_cltv_expiry, out_channel, out_htlc_id, "
    "out_amount_msat, out_cltv_expiry, onion, onion_key, state, preimage, failure, failure_reason, created_at "
    "FROM forward ";

constexpr const char* PART_COLUMNS =
    "SELECT channel, htlc_id, payment_hash, amount_msat, total_msat, cltv_expiry, onion_key, arrived_at, state "
    "FROM held_part ";

// SQLite integers are signed 64-bit, so this runs before a cast to 32 bits: 4294967295 passes,
// while 4294967296, which the cast would turn into 0, and -1 do not.
bool is_u32(std::int64_t v) { return v >= 0 && v <= 0xffffffffLL; }

template <std::size_t N>
bool copy_exact(const std::vector<std::uint8_t>& from, std::array<std::uint8_t, N>& to) {
    // A wrong length leaves the target untouched and returns false, which lets the row readers
    // fold the copy into their validity check.
    if (from.size() != N) return false;
    std::copy(from.begin(), from.end(), to.begin());
    return true;
}

// The column numbers are positions in FORWARD_COLUMNS, so the list and this function must change
// together. Integers stay in signed locals until the check has passed, because a cast first would
// hide a negative value.
Result<ForwardRecord> forward_from_row(const Statement& row) {
    ForwardRecord f;
    f.in_channel = row.column_blob(0);
    const auto in_id = row.column_int(1);
    const auto in_amount = row.column_int(3), in_cltv = row.column_int(4);
    f.out_channel = row.column_blob(5);
    // NULL has to stay distinct from 0, since 0 is accepted below as an outgoing HTLC id.
    const auto out_id = row.column_optional_int(6);
    const auto out_amount = row.column_int(7), out_cltv = row.column_int(8);
    f.onion = row.column_blob(9);
    f.onion_key = row.column_blob(10);
    const auto state = row.column_int(11);
    const auto preimage = row.column_blob(12);
    // Amounts and ids are written by casting from unsigned, so one above 2^63-1 comes back
    // negative and is refused here. A forward may not pay out more than it took in: 1000 in and
    // 1000 out is accepted, 1000 in and 1001 out is not. The upper limit on state must grow with
    // any new state code, or rows saved with that code will fail to load.
    const bool ok = f.in_channel.size() == 16 && f.out_channel.size() == 16 && in_id >= 0 &&
                    copy_exact(row.column_blob(2), f.payment_hash) && in_amount >= 0 && out_amount >= 0 &&
                    out_amount <= in_amount && is_u32(in_cltv) && is_u32(out_cltv) && (!out_id || *out_id >= 0) &&
                    f.onion_key.size() == 33 && state >= 0 && state <= 4 &&
                    (preimage.empty() || preimage.size() == 32);
    if (!ok) return fail("the node store holds a damaged forward");
    f.in_htlc_id = static_cast<std::uint64_t>(in_id);
    f.in_amount_msat = static_cast<std::uint64_t>(in_amount);
    f.in_cltv_expiry = static_cast<std::uint32_t>(in_cltv);
    if (out_id) f.out_htlc_id = static_cast<std::uint64_t>(*out_id);
    f.out_amount_msat = static_cast<std::uint64_t>(out_amount);
    f.out_cltv_expiry = static_cast<std::uint32_t>(out_cltv);
    f.state = static_cast<ForwardStateCode>(state);
    // column_blob gives an empty vector for NULL, so empty means no preimage; the check above
    // leaves 32 bytes as the other possible length, which the copy relies on.
    if (!preimage.empty()) {
        f.preimage.emplace();
        std::copy(preimage.begin(), preimage.end(), f.preimage->begin());
    }
    f.failure = row.column_blob(13);
    f.failure_reason = row.column_text(14);
    f.created_at = row.column_int(15);
    return f;
}

// Works like forward_from_row, with column numbers that follow PART_COLUMNS. State codes for parts
// end at 2, not 4.
Result<HeldPartRecord> part_from_row(const Statement& row) {
    HeldPartRecord p;
    p.channel = row.column_blob(0);
    const auto id = row.column_int(1), amount = row.column_int(3), total = row.column_int(4);
    const auto cltv = row.column_int(5), state = row.column_int(8);
    p.onion_key = row.column_blob(6);
    const bool ok = p.channel.size() == 16 && id >= 0 && copy_exact(row.column_blob(2), p.payment_hash) &&
                    amount >= 0 && total >= 0 && is_u32(cltv) && p.onion_key.size() == 33 && state >= 0 &&
                    state <= 2;
    if (!ok) return fail("the node store holds a damaged part of a multi-part payment");
    p.htlc_id = static_cast<std::uint64_t>(id);
    p.amount_msat = static_cast<std::uint64_t>(amount);
    p.total_msat = static_cast<std::uint64_t>(total);
    p.cltv_expiry = static_cast<std::uint32_t>(cltv);
    p.arrived_at = row.column_int(7);
    p.state = static_cast<HeldPartStateCode>(state);
    return p;
}

// Reads until the statement is done; no rows gives an empty vector, not an error. Rows gathered
// before a failure are dropped, so a caller gets the full set or an error.
template <class T, class Read>
Result<std::vector<T>> all_rows(Statement& statement, Read read) {
    std::vector<T> out;
    while (true) {
        auto row = statement.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return out;
        auto value = read(statement);
        if (!value) return std::unexpected(value.error());
        out.push_back(std::move(*value));
    }
}

// Takes one row and leaves the statement there, even if more rows match. That is fine for a cached
// statement, as it is rewound when the caller's Statement is destroyed.
template <class T, class Read>
Result<std::optional<T>> first_row(Statement& statement, Read read) {
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<T>{};
    auto value = read(statement);
    if (!value) return std::unexpected(value.error());
    return std::optional<T>{std::move(*value)};
}

}  // namespace

// REPLACE deletes a row that conflicts on a unique key and inserts a new one, so a column left out
// of the list would lose its stored value. Rows go in one by one and the first failure stops the
// loop; undoing the earlier ones takes a transaction around the call, as in put_records.
Result<void> NodeStore::put_holds(const HtlcHolds& holds) {
    for (const auto& f : holds.forwards) {
        // The Statement goes out of scope at the end of each pass and returns to the cache, so the
        // next pass finds it free and does not compile the SQL again.
        auto statement = db_.prepare_cached(
            "INSERT OR REPLACE INTO forward (in_channel, in_htlc_id, payment_hash, in_amount_msat, in_cltv_expiry, "
            "out_channel, out_htlc_id, out_amount_msat, out_cltv_expiry, onion, onion_key, state, preimage, failure, "
            "failure_reason, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)");
        if (!statement) return std::unexpected(statement.error());
        statement->bind(1, std::span<const std::uint8_t>(f.in_channel))
            .bind(2, static_cast<std::int64_t>(f.in_htlc_id))
            .bind(3, f.payment_hash)
            .bind(4, static_cast<std::int64_t>(f.in_amount_msat))
            .bind(5, static_cast<std::int64_t>(f.in_cltv_expiry))
            .bind(6, std::span<const std::uint8_t>(f.out_channel));
        if (f.out_htlc_id) {
            statement->bind(7, static_cast<std::int64_t>(*f.out_htlc_id));
        } else {
            statement->bind_null(7);
        }
        statement->bind(8, static_cast<std::int64_t>(f.out_amount_msat))
            .bind(9, static_cast<std::int64_t>(f.out_cltv_expiry))
            .bind(10, std::span<const std::uint8_t>(f.onion))
            .bind(11, std::span<const std::uint8_t>(f.onion_key))
            .bind(12, static_cast<std::int64_t>(f.state));
        if (f.preimage) {
            statement->bind(13, *f.preimage);
        } else {
            // This must be NULL and not an empty blob: forward_preimage filters on IS NOT NULL
            // with LIMIT 1, so an empty blob could be picked ahead of a real preimage.
            statement->bind_null(13);
        }
        auto put = statement->bind(14, std::span<const std::uint8_t>(f.failure))
                       .bind(15, f.failure_reason)
                       .bind(16, f.created_at)
                       .run();
        if (!put) return put;
    }
    for (const auto& p : holds.parts) {
        auto statement = db_.prepare_cached(
            "INSERT OR REPLACE INTO held_part (channel, htlc_id, payment_hash, amount_msat, total_msat, cltv_expiry, "
            "onion_key, arrived_at, state) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
        if (!statement) return std::unexpected(statement.error());
        auto put = statement->bind(1, std::span<const std::uint8_t>(p.channel))
                       .bind(2, static_cast<std::int64_t>(p.htlc_id))
                       .bind(3, p.payment_hash)
                       .bind(4, static_cast<std::int64_t>(p.amount_msat))
                       .bind(5, static_cast<std::int64_t>(p.total_msat))
                       .bind(6, static_cast<std::int64_t>(p.cltv_expiry))
                       .bind(7, std::span<const std::uint8_t>(p.onion_key))
                       .bind(8, p.arrived_at)
                       .bind(9, static_cast<std::int64_t>(p.state))
                       .run();
        if (!put) return put;
    }
    return {};
}

// Payments and holds are stored together or not at all: each early return destroys the
// transaction, which rolls back. SQLite refuses a BEGIN inside a transaction, so the caller must
// not have one open on this connection.
Result<void> NodeStore::put_records(const std::vector<LightningPaymentRecord>& payments, const HtlcHolds& holds) {
    auto transaction = Transaction::begin(db_);
    if (!transaction) return std::unexpected(transaction.error());
    for (const auto& payment : payments)
        if (auto put = put_lightning_payment(payment); !put) return put;
    if (auto put = put_holds(holds); !put) return put;
    return transaction->commit();
}

Result<std::vector<ForwardRecord>> NodeStore::load_open_forwards() {
    // State 4 is the one left out of the open set. The rowid settles the order of forwards with
    // the same created_at.
    auto statement = db_.prepare_cached(std::string(FORWARD_COLUMNS) + "WHERE state <> 4 ORDER BY created_at, rowid");
    if (!statement) return std::unexpected(statement.error());
    return all_rows<ForwardRecord>(*statement, forward_from_row);
}

// Looks at forwards in every state, including those load_open_forwards leaves out. No match is an
// empty optional, apart from a failed query.
Result<std::optional<ForwardRecord>> NodeStore::find_forward(std::span<const std::uint8_t> in_channel,
                                                             std::uint64_t in_htlc_id) {
    auto statement = db_.prepare_cached(std::string(FORWARD_COLUMNS) + "WHERE in_channel = ?1 AND in_htlc_id = ?2");
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, in_channel).bind(2, static_cast<std::int64_t>(in_htlc_id));
    return first_row<ForwardRecord>(*statement, forward_from_row);
}

Result<std::optional<ForwardRecord>> NodeStore::find_forward_by_outgoing(std::span<const std::uint8_t> out_channel,
                                                                         std::uint64_t out_htlc_id) {
    auto statement =
        db_.prepare_cached(std::string(FORWARD_COLUMNS) +
                           // An outgoing id comes again after the peer forgot an HTLC it never signed
                           // for: the forward still offered under it is the one meant.
                           "WHERE out_channel = ?1 AND out_htlc_id = ?2 ORDER BY state = 1 DESC");
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, out_channel).bind(2, static_cast<std::int64_t>(out_htlc_id));
    // The comparison in ORDER BY yields 1 or 0. With one match in state 3 and another in state 1
    // the keys are 0 and 1, and DESC puts the state 1 row first. If no match is in state 1, the
    // order among them is not fixed.
    return first_row<ForwardRecord>(*statement, forward_from_row);
}

// Several forwards can share a payment hash. In Lightning the preimage is what hashes to it, so
// one row that has the preimage answers for them all.
Result<std::optional<crypto::Bytes32>> NodeStore::forward_preimage(const crypto::Bytes32& payment_hash) {
    auto statement =
        db_.prepare_cached("SELECT preimage FROM forward WHERE payment_hash = ?1 AND preimage IS NOT NULL LIMIT 1");
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, payment_hash);
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    crypto::Bytes32 preimage{};
    // The row test comes first because columns can be read only while a row is current. A blob
    // that is not 32 bytes long counts as no preimage here, where forward_from_row would report
    // damage.
    if (!*row || !copy_exact(statement->column_blob(0), preimage)) return std::optional<crypto::Bytes32>{};
    return std::optional<crypto::Bytes32>{preimage};
}

Result<std::vector<HeldPartRecord>> NodeStore::load_open_parts() {
    auto statement = db_.prepare_cached(std::string(PART_COLUMNS) + "WHERE state <> 2 ORDER BY arrived_at, rowid");
    if (!statement) return std::unexpected(statement.error());
    return all_rows<HeldPartRecord>(*statement, part_from_row);
}

// Unlike load_open_parts, this also returns parts in state 2, so callers must look at the state of
// each part.
Result<std::vector<HeldPartRecord>> NodeStore::find_parts(const crypto::Bytes32& payment_hash) {
    auto statement = db_.prepare_cached(std::string(PART_COLUMNS) + "WHERE payment_hash = ?1 ORDER BY arrived_at, rowid");
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, payment_hash);
    return all_rows<HeldPartRecord>(*statement, part_from_row);
}

// Keeps one update per channel: a second save overwrites the first in place. The ON CONFLICT
// clause depends on a unique key over user_channel_id.
Result<void> NodeStore::save_peer_channel_update(std::span<const std::uint8_t> user_channel_id,
                                                 std::span<const std::uint8_t> update) {
    auto statement = db_.prepare_cached(
        "INSERT INTO peer_channel_update (user_channel_id, channel_update) VALUES (?1, ?2) "
        "ON CONFLICT (user_channel_id) DO UPDATE SET channel_update = excluded.channel_update");
    if (!statement) return std::unexpected(statement.error());
    return statement->bind(1, user_channel_id).bind(2, update).run();
}

Result<std::optional<std::vector<std::uint8_t>>> NodeStore::peer_channel_update(
    std::span<const std::uint8_t> user_channel_id) {
    auto statement = db_.prepare_cached("SELECT channel_update FROM peer_channel_update WHERE user_channel_id = ?1");
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, user_channel_id);
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    // An empty optional means no row for the channel; a stored update of zero length would come
    // back as an empty vector inside the optional.
    if (!*row) return std::optional<std::vector<std::uint8_t>>{};
    return std::optional<std::vector<std::uint8_t>>{statement->column_blob(0)};
}

}  // namespace ln::store
