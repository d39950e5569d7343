/*
 * Gives SQLite connections, statements and transactions move-only owners and reports failures as
 * Result values. A Statement either owns its handle and finalizes it, or borrows one from the
 * Database cache and returns it through the in_use mark. The usual path is prepare, bind, step,
 * then read columns while the row is current. A Transaction rolls back when destroyed unless
 * commit has cleared its database pointer.
 */
#include "store/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

namespace ln::store {

// The source gives up both the handle and the mark, so its destructor ends in
// sqlite3_finalize(nullptr), which does nothing.
Statement::Statement(Statement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)), db_(other.db_),
      lent_from_(std::exchange(other.lent_from_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The old handle must go first, or an owned one would leak and a borrowed one would stay
        // marked in use.
        release();
        statement_ = std::exchange(other.statement_, nullptr);
        db_ = other.db_;
        lent_from_ = std::exchange(other.lent_from_, nullptr);
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
    if (lent_from_ == nullptr) {
        sqlite3_finalize(statement_);
    } else if (statement_ != nullptr) {
        // Back to the cache, rewound: a statement left mid-way would hold a read open.
        reset();
        *lent_from_ = false;
    }
    statement_ = nullptr;
    lent_from_ = nullptr;
}

Statement& Statement::bind(int index, std::int64_t value) {
    sqlite3_bind_int64(statement_, index, value);
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the caller's buffer need not live
    // until step().
    sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}

Statement& Statement::bind(int index, std::span<const std::uint8_t> blob) {
    // A zero-length blob must still be a blob, not NULL: SQLite wants a non-null pointer.
    static const std::uint8_t empty = 0;
    sqlite3_bind_blob64(statement_, index, blob.empty() ? &empty : blob.data(), blob.size(), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bind_null(int index) {
    sqlite3_bind_null(statement_, index);
    return *this;
}

Result<bool> Statement::step() {
    const int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    return fail(std::string("node store: ") + sqlite3_errmsg(db_));
}

Result<void> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) {
            // step() has already copied the error text into its result, so rewinding here does not
            // lose it.
            reset();
            return std::unexpected(row.error());
        }
        if (!*row) break;
    }
    reset();
    return {};
}

// sqlite3_reset keeps the bound values, so they are cleared separately; otherwise the next user of
// a cached statement could run with old parameters.
void Statement::reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

std::int64_t Statement::column_int(int index) const { return sqlite3_column_int64(statement_, index); }

std::optional<std::int64_t> Statement::column_optional_int(int index) const {
    // sqlite3_column_int64 returns 0 for NULL, so only the column type tells the two apart.
    if (sqlite3_column_type(statement_, index) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(statement_, index);
}

std::string Statement::column_text(int index) const {
    const auto* text = sqlite3_column_text(statement_, index);
    // The size is asked for after the text, because fetching the text may convert the value and
    // change its byte count.
    const int size = sqlite3_column_bytes(statement_, index);
    return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::vector<std::uint8_t> Statement::column_blob(int index) const {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, index));
    const int size = sqlite3_column_bytes(statement_, index);
    // SQLite gives a null pointer for a zero-length blob as well as for NULL, so both come back as
    // an empty vector.
    return data == nullptr ? std::vector<std::uint8_t>() : std::vector<std::uint8_t>(data, data + size);
}

Result<Database> Database::open(const std::filesystem::path& file) {
    sqlite3* handle = nullptr;
    // NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use it at
    // the same time.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(file.string().c_str(), &handle, flags, nullptr) != SQLITE_OK) {
        // SQLite usually returns a handle even when opening fails. The message belongs to that
        // handle, so it is copied before the close.
        std::string message = handle != nullptr ? sqlite3_errmsg(handle) : "out of memory";
        sqlite3_close(handle);
        return fail("could not open the node store " + file.string() + ": " + message);
    }
    // From here the Database owns the handle, and every early return below closes it.
    Database db(handle);
    // A locked database is retried for up to 5000 ms before a call fails as busy.
    sqlite3_busy_timeout(handle, 5000);
    // WAL keeps readers and the writer apart; FULL sync makes every committed change (a handed
    // out address above all) survive a power cut.
    for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON"}) {
        auto statement = db.prepare(pragma);
        if (!statement) return fail("could not open the node store " + file.string() + ": " + statement.error().message);
        while (true) {
            auto row = statement->step();
            if (!row) return fail("could not open the node store " + file.string() + ": " + row.error().message);
            if (!*row) break;
        }
    }
    return db;
}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

Database::~Database() { close(); }

// Cached statements are finalized before the connection closes. Dropping the cache also frees the
// in_use marks, which is why a lent statement must be gone by now.
void Database::close() {
    if (cache_)
        for (auto& [_, cached] : *cache_) sqlite3_finalize(cached.statement);
    cache_.reset();
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

std::string Database::last_error() const { return std::string("node store: ") + sqlite3_errmsg(db_); }

Result<Statement> Database::prepare(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &statement, nullptr) != SQLITE_OK) {
        return fail(last_error());
    }
    return Statement(statement, db_);
}

// The SQL text is the key, so calls share a compiled statement only if their text matches exactly.
Result<Statement> Database::prepare_cached(std::string_view sql) {
    if (!cache_) cache_ = std::make_unique<std::map<std::string, Cached, std::less<>>>();
    auto it = cache_->find(sql);
    if (it == cache_->end()) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement,
                               nullptr) != SQLITE_OK)
            return fail(last_error());
        it = cache_->emplace(std::string(sql), Cached{statement, false}).first;
    }
    // In use already (a caller holding it calls again): a statement of its own for this one.
    if (it->second.in_use) return prepare(sql);
    it->second.in_use = true;
    Statement lent(it->second.statement, db_);
    // Map entries keep their address when others are added, so this pointer stays good while the
    // cache grows.
    lent.lent_from_ = &it->second.in_use;
    return lent;
}

Result<void> Database::execute(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(last_error());
    return {};
}

Result<std::int64_t> Database::user_version() {
    auto statement = prepare("PRAGMA user_version");
    if (!statement) return std::unexpected(statement.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    return *row ? statement->column_int(0) : 0;
}

Result<void> Database::set_user_version(std::int64_t version) {
    // PRAGMA takes no bound parameters; the value is our own integer, never outside input.
    const std::string sql = "PRAGMA user_version=" + std::to_string(version);
    return execute(sql.c_str());
}

Result<Transaction> Transaction::begin(Database& db) {
    // IMMEDIATE takes the write lock now, so waiting for another writer happens here and not
    // halfway through the work.
    auto begun = db.execute("BEGIN IMMEDIATE");
    if (!begun) return std::unexpected(begun.error());
    return Transaction(&db);
}

Transaction::~Transaction() {
    if (db_ != nullptr) (void)db_->execute("ROLLBACK");
}

Result<void> Transaction::commit() {
    auto done = db_->execute("COMMIT");
    // A failed COMMIT keeps the pointer, so the destructor still rolls back. After a successful
    // one the pointer is null, and commit() must not be called again.
    if (done) db_ = nullptr;
    return done;
}

}  // namespace ln::store
