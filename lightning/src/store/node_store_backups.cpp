// The node store's backups: those our peers asked us to keep, and ours with what each peer
// did with it.
#include "store/node_store.hpp"

namespace ln::store {
namespace {

// Guards the narrowing of SQLite's signed 64-bit integers: 4294967295 passes, while 4294967296
// would wrap to 0 in the cast and -1 would turn into 4294967295.
bool is_u32(std::int64_t v) { return v >= 0 && v <= 0xffffffffLL; }

// An unset value is stored as NULL, so that "no sequence yet" stays distinct from sequence 0.
// Returns the statement so that further binds can be chained.
Statement& bind_optional(Statement& statement, int index, std::optional<std::uint64_t> value) {
    return value ? statement.bind(index, static_cast<std::int64_t>(*value)) : statement.bind_null(index);
}

// The reading side of bind_optional. NULL and negative numbers both come back as unset; without
// the check a stored -1 would become 18446744073709551615, a sequence higher than any real one.
std::optional<std::uint64_t> optional_count(std::optional<std::int64_t> value) {
    if (!value || *value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*value);
}

}  // namespace

// Keeps one row per peer: a second backup from the same node_id overwrites the blob and time of
// the first. Both the insert and the update set unused_since to NULL, so a height set earlier
// through set_peer_backup_unused_since is lost with each save.
Result<void> NodeStore::save_peer_backup(std::span<const std::uint8_t> node_id, std::span<const std::uint8_t> blob,
                                         std::int64_t stored_at) {
    auto statement = db_.prepare_cached(
        "INSERT INTO peer_backup (node_id, blob, stored_at, unused_since) VALUES (?1, ?2, ?3, NULL) "
        "ON CONFLICT (node_id) DO UPDATE SET blob = excluded.blob, stored_at = excluded.stored_at, "
        "unused_since = NULL");
    if (!statement) return std::unexpected(statement.error());
    auto saved = statement->bind(1, node_id).bind(2, blob).bind(3, stored_at).run();
    if (!saved) return fail("could not keep a peer's backup: " + saved.error().message);
    return {};
}

// All or nothing: a failed step or a single damaged row makes the whole load fail, and the records
// read so far are dropped.
Result<std::vector<PeerBackupRecord>> NodeStore::load_peer_backups() {
    auto statement = db_.prepare("SELECT node_id, blob, stored_at, unused_since FROM peer_backup");
    if (!statement) return std::unexpected(statement.error());
    std::vector<PeerBackupRecord> records;
    for (;;) {
        auto row = statement->step();
        if (!row) return std::unexpected(row.error());
        // A step has three outcomes: an error, handled above, false once the rows are used up, and
        // true with a row to read. The columns may only be read in the last case.
        if (!*row) break;
        PeerBackupRecord r;
        r.node_id = statement->column_blob(0);
        r.blob = statement->column_blob(1);
        r.stored_at = statement->column_int(2);
        const auto unused = statement->column_optional_int(3);
        // Checked before the cast below, so that a height outside 32 bits is reported as damage
        // and not silently wrapped. A NULL height is valid and leaves unused_since unset.
        if (r.node_id.size() != 33 || (unused && !is_u32(*unused)))
            return fail("the node store holds a damaged peer backup");
        if (unused) r.unused_since = static_cast<std::uint32_t>(*unused);
        records.push_back(std::move(r));
    }
    return records;
}

// Only updates: for a peer without a stored backup no row matches, nothing is created and the call
// still succeeds.
Result<void> NodeStore::set_peer_backup_unused_since(std::span<const std::uint8_t> node_id,
                                                     std::optional<std::uint32_t> height) {
    auto statement = db_.prepare_cached("UPDATE peer_backup SET unused_since = ?2 WHERE node_id = ?1");
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, node_id);
    // Height 0 is a value of its own; only an empty optional clears the column.
    if (height) {
        statement->bind(2, static_cast<std::int64_t>(*height));
    } else {
        statement->bind_null(2);
    }
    return statement->run();
}

// Deleting the backup of an unknown peer matches no row and counts as success.
Result<void> NodeStore::delete_peer_backup(std::span<const std::uint8_t> node_id) {
    auto statement = db_.prepare_cached("DELETE FROM peer_backup WHERE node_id = ?1");
    if (!statement) return std::unexpected(statement.error());
    return statement->bind(1, node_id).run();
}

// The fixed id 0 keeps the table to a single row, which each save overwrites. The new sequence is
// not compared with the stored one, so a lower number replaces a higher one too; keeping them
// rising is up to the caller.
Result<void> NodeStore::save_own_backup(const OwnBackupRecord& backup) {
    auto statement = db_.prepare_cached(
        "INSERT INTO own_backup (id, sequence, record) VALUES (0, ?1, ?2) "
        "ON CONFLICT (id) DO UPDATE SET sequence = excluded.sequence, record = excluded.record");
    if (!statement) return std::unexpected(statement.error());
    auto saved = statement->bind(1, static_cast<std::int64_t>(backup.sequence)).bind(2, backup.record).run();
    if (!saved) return fail("could not save our backup record: " + saved.error().message);
    return {};
}

Result<std::optional<OwnBackupRecord>> NodeStore::own_backup() {
    auto statement = db_.prepare("SELECT sequence, record FROM own_backup WHERE id = 0");
    if (!statement) return std::unexpected(statement.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    // Nothing saved yet is a success holding an empty optional, which callers must tell apart from
    // a failed read.
    if (!*row) return std::optional<OwnBackupRecord>{};
    return std::optional<OwnBackupRecord>{
        OwnBackupRecord{static_cast<std::uint64_t>(statement->column_int(0)), statement->column_blob(1)}};
}

// Replaces every column of the peer's row, so the caller has to pass the complete record: an unset
// confirmed_sequence, for instance, erases the one stored before.
Result<void> NodeStore::save_backup_peer(const BackupPeerRecord& peer) {
    auto statement = db_.prepare_cached(
        "INSERT INTO own_backup_peer (node_id, offers_storage, sent_sequence, confirmed_sequence, last_problem, "
        "keeps_later_copy) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (node_id) DO UPDATE SET "
        "offers_storage = excluded.offers_storage, sent_sequence = excluded.sent_sequence, "
        "confirmed_sequence = excluded.confirmed_sequence, last_problem = excluded.last_problem, "
        "keeps_later_copy = excluded.keeps_later_copy");
    if (!statement) return std::unexpected(statement.error());
    statement->bind(1, peer.node_id).bind(2, std::int64_t{peer.offers_storage ? 1 : 0});
    bind_optional(*statement, 3, peer.sent_sequence);
    bind_optional(*statement, 4, peer.confirmed_sequence);
    return statement->bind(5, peer.last_problem).bind(6, std::int64_t{peer.keeps_later_copy ? 1 : 0}).run();
}

// Rows come in the order the peers were first stored: the upsert in save_backup_peer changes a row
// in place and keeps its rowid, so a later save does not move a peer to the end.
Result<std::vector<BackupPeerRecord>> NodeStore::load_backup_peers() {
    auto statement = db_.prepare(
        "SELECT node_id, offers_storage, sent_sequence, confirmed_sequence, last_problem, keeps_later_copy "
        "FROM own_backup_peer "
        "ORDER BY rowid");
    if (!statement) return std::unexpected(statement.error());
    std::vector<BackupPeerRecord> records;
    for (;;) {
        auto row = statement->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        BackupPeerRecord r;
        r.node_id = statement->column_blob(0);
        r.offers_storage = statement->column_int(1) != 0;
        r.sent_sequence = optional_count(statement->column_optional_int(2));
        r.confirmed_sequence = optional_count(statement->column_optional_int(3));
        r.last_problem = statement->column_text(4);
        r.keeps_later_copy = statement->column_int(5) != 0;
        // As in load_peer_backups, one node id that is not 33 bytes long fails the whole load.
        if (r.node_id.size() != 33) return fail("the node store holds a damaged backup peer");
        records.push_back(std::move(r));
    }
    return records;
}

}  // namespace ln::store
