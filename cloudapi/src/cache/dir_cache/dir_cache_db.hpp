// The directory cache's database "dir_cache.sqlite": its pool of
// connections, the schema with its upgrades, and the row operations that
// the cache's writers share.
//
// Everything here blocks on SQLite: run it on the blocking pool
// (spawn_blocking), never on a runtime worker. Ids and paths are always
// bound as parameters. A folder's subtree is selected with a range over the
// path text ("/a/" <= path < "/a0"), which matches whole components exactly
// and case-sensitively, where LIKE would also match "_", "%" and other case.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"
#include "kit/filetime.hpp"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace cloudapi::cache::dir_cache {

using kit::CoreError;
using kit::FileTime;
using kit::Result;
using kit::VoidResult;
using vfs::entry::EntryData;

using DbValue = std::variant<std::monostate, std::int64_t, std::string>;
using DbRow = std::vector<DbValue>;

// One connection with its prepared statements, used by one thread at a time.
class DbConnection {
public:
    // Opens (creating) the file read-write with extended result codes and
    // the given busy timeout. No journal mode is set here: the pool does.
    static Result<DbConnection> open(const std::filesystem::path& path,
                                     std::chrono::milliseconds busy_timeout =
                                         std::chrono::milliseconds(5000));

    DbConnection(DbConnection&&) noexcept;
    DbConnection& operator=(DbConnection&&) noexcept;
    ~DbConnection();

    SQLite::Database& db() { return *db_; }
    // The statement prepared once per connection for this text, reset and
    // with its bindings cleared. Throws SQLite::Exception (callers inside
    // this module convert it).
    SQLite::Statement& statement(const std::string& sql);

    // Runs one statement with its parameters bound in order.
    VoidResult execute(std::string_view sql, const std::vector<DbValue>& params = {});
    // Every row of one query. SqliteError (code SQLITE_DONE) when
    // `expect_row` is set and there is none.
    Result<std::vector<DbRow>> query(std::string_view sql, const std::vector<DbValue>& params,
                                     bool expect_row);

private:
    explicit DbConnection(std::unique_ptr<SQLite::Database> db);
    std::unique_ptr<SQLite::Database> db_;
    std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> statements_;
};

struct DbPoolOptions {
    std::size_t size = 5;
    std::chrono::milliseconds checkout_timeout{10000};
    std::chrono::milliseconds busy_timeout{5000};
    // Pause after each failed switch to write-ahead logging (5 attempts).
    std::chrono::milliseconds wal_retry_pause{500};
};

class DbPool;

// A connection taken from the pool; it goes back when the holder drops it.
class PooledConnection {
public:
    PooledConnection(std::shared_ptr<DbPool> pool, std::unique_ptr<DbConnection> connection);
    PooledConnection(PooledConnection&&) noexcept = default;
    PooledConnection& operator=(PooledConnection&&) noexcept = default;
    ~PooledConnection();

    DbConnection& operator*() { return *connection_; }
    DbConnection* operator->() { return connection_.get(); }

private:
    std::shared_ptr<DbPool> pool_;
    std::unique_ptr<DbConnection> connection_;
};

class DbPool : public std::enable_shared_from_this<DbPool> {
public:
    // Opens all connections, each switched to write-ahead logging. Fails
    // with ConnectionPoolError when they cannot all be opened.
    static Result<std::shared_ptr<DbPool>> open(std::filesystem::path path,
                                                DbPoolOptions options = {});

    DbPool(std::filesystem::path path, DbPoolOptions options);

    // Waits up to the checkout timeout for an idle connection.
    std::optional<PooledConnection> acquire();

    const std::filesystem::path& path() const { return path_; }

private:
    friend class PooledConnection;
    void give_back(std::unique_ptr<DbConnection> connection);

    std::filesystem::path path_;
    DbPoolOptions options_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<std::unique_ptr<DbConnection>> idle_;
};

// "dir_cache.sqlite" in the folder of the setting dir_cache_persistence_location.
std::filesystem::path dir_cache_db_path();

// Whether the error is SQLite's SQLITE_BUSY or SQLITE_LOCKED (primary codes).
bool is_db_busy(const CoreError& error);
bool is_db_constraint(const CoreError& error);

// Runs `body` between "BEGIN DEFERRED" and "COMMIT"; rolls back when the
// body or the commit fails. Library exceptions become SqliteError.
VoidResult in_transaction(DbConnection& connection,
                          const std::function<VoidResult(DbConnection&)>& body);

// Creates or upgrades the schema (one transaction) and reports progress on
// standard output and in the start-up status.
VoidResult initialze_sqlite(DbConnection& connection);

// The stored listing of one folder.
struct StoredListing {
    std::int64_t id = 0;
    FileTime insert_time = 0;
    std::vector<EntryData> rows;  // by name
};

// The key of one `files` row: the same id may exist in several accounts.
struct FileRowKey {
    std::string id;
    std::string api_name;
    std::string api_user;

    bool operator==(const FileRowKey&) const = default;
};

// The row operations below run inside the caller's transaction.
Result<std::optional<StoredListing>> read_stored_listing(DbConnection& connection,
                                                         std::string_view path);
// Inserts or refreshes the folder's cached_item row; returns its id.
Result<std::int64_t> upsert_cached_item(DbConnection& connection, std::string_view path,
                                        FileTime insert_time);
// The id of the folder's cached_item row, none when it has none.
Result<std::optional<std::int64_t>> cached_item_id(DbConnection& connection,
                                                   std::string_view path);
VoidResult insert_file_row(DbConnection& connection, std::int64_t parent_id,
                           const EntryData& row);
VoidResult update_entry_in_db_internal(DbConnection& connection, const EntryData& row);
VoidResult remove_entries_from_db_internal(DbConnection& connection,
                                           const std::vector<FileRowKey>& keys);
// Deletes the folder's and its subtree's cached_item rows and their files rows.
VoidResult remove_cached_item_from_db_internal(DbConnection& connection, std::string_view path);
// Rewrites the cached_item paths of a folder and of its subtree.
VoidResult rename_path_in_db_internal(DbConnection& connection, std::string_view old_path,
                                      std::string_view new_path);
// Marks the folder (and with `subtree`, every folder below it) stale.
VoidResult expire_in_db(DbConnection& connection, std::string_view path, bool subtree);
VoidResult clear_dir_cache_db(DbConnection& connection);

}  // namespace cloudapi::cache::dir_cache
