// A thin RAII layer over SQLite: a connection and prepared statements with bound parameters.
// Values from outside only ever reach SQL as bound parameters, never as SQL text.
#pragma once

#include "lightning/result.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace ln::store {

class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    //! Parameters are numbered from 1, as in SQLite.
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, std::span<const std::uint8_t> blob);
    Statement& bind_null(int index);

    //! Runs one step: true when a row is available, false when done.
    Result<bool> step();
    //! Steps until done (for statements that return no rows).
    Result<void> run();
    //! Clears bindings and rewinds, so the statement can run again.
    void reset();

    std::int64_t column_int(int index) const;
    std::optional<std::int64_t> column_optional_int(int index) const;
    std::string column_text(int index) const;
    std::vector<std::uint8_t> column_blob(int index) const;

private:
    friend class Database;
    Statement(sqlite3_stmt* statement, sqlite3* db) : statement_(statement), db_(db) {}
    //! Finalizes the statement, or gives a cached one back.
    void release();

    sqlite3_stmt* statement_ = nullptr;
    sqlite3* db_ = nullptr;
    //! Set for a statement lent by Database::prepare_cached: its "in use" mark.
    bool* lent_from_ = nullptr;
};

class Database {
public:
    //! Opens (creating if needed) the database file in WAL mode with full syncing and foreign
    //! keys on. Fails with SQLite's message when the file cannot be opened or is not a database.
    static Result<Database> open(const std::filesystem::path& file);

    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    //! Compiles one statement of constant SQL text.
    Result<Statement> prepare(std::string_view sql);
    //! The same for statements run often: compiled once per connection and lent out; given back
    //! (rewound, bindings cleared) when the Statement goes. Must not outlive the database.
    Result<Statement> prepare_cached(std::string_view sql);
    //! Runs constant SQL text (schema changes, pragmas, BEGIN/COMMIT).
    Result<void> execute(const char* sql);

    //! PRAGMA user_version, which holds the schema version.
    Result<std::int64_t> user_version();
    Result<void> set_user_version(std::int64_t version);

private:
    struct Cached {
        sqlite3_stmt* statement = nullptr;
        bool in_use = false;
    };
    explicit Database(sqlite3* db) : db_(db) {}
    std::string last_error() const;
    void close();

    sqlite3* db_ = nullptr;
    //! Behind a pointer so lent statements' marks stay put when the database moves.
    std::unique_ptr<std::map<std::string, Cached, std::less<>>> cache_;
};

//! BEGIN IMMEDIATE now; ROLLBACK on destruction unless commit() succeeded.
class Transaction {
public:
    static Result<Transaction> begin(Database& db);
    Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    Result<void> commit();

private:
    explicit Transaction(Database* db) : db_(db) {}
    Database* db_;
};

}  // namespace ln::store
