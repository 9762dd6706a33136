/*
 * Keeps folder listings in two SQLite tables: `cached_item` has one row per folder path and
 * `files` one row per entry, tied to its folder by parent_id. A pool opens its connections up
 * front in WAL mode and lends each to one user at a time; a connection keeps its prepared
 * statements for reuse. The library reports errors by throwing, and `guarded` turns that into
 * error results for the callers. Row operations begin no transaction themselves, so callers group
 * them with in_transaction. Subtree operations select by a range of path text instead of walking
 * folders.
 */
#include "cache/dir_cache/dir_cache_db.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdio>
#include <thread>
#include <utility>

#include "kit/globalvars.hpp"
#include "kit/logging/logging.hpp"
#include "kit/private_files.hpp"
#include "settings/system_settings.hpp"
#include "cache/dir_cache/log_target.hpp"

namespace cloudapi::cache::dir_cache {

using kit::CoreError;
using kit::ErrorKind;
using kit::FacilityError;
using kit::FileTime;
using kit::Result;
using kit::VoidResult;
using kit::set_startup_status;
using kit::sqlite_error;
using settings::get_system_settings;
using vfs::entry::EntryData;
using vfs::entry::filetime_from_stored_seconds;
using vfs::entry::stored_seconds_from_filetime;

namespace {


// Passes on the extended code, which facility_code later cuts down to its primary part.
CoreError from_exception(const SQLite::Exception& e) {
    return sqlite_error(e.getExtendedErrorCode(), e.what());
}

// Other exceptions get the generic SQLITE_ERROR, so neither is_db_busy nor is_db_constraint
// answers true for them.
CoreError from_exception(const std::exception& e) { return sqlite_error(SQLITE_ERROR, e.what()); }

// Runs `fn`, turning the library's exceptions into SqliteError.
template <class Fn>
auto guarded(Fn&& fn) -> decltype(fn()) {
    // SQLite::Exception derives from std::runtime_error, so its handler has to stay first; the
    // general one would lose the error code. `fn` must return a type that can be built from
    // std::unexpected of a CoreError.
    try {
        return fn();
    } catch (const SQLite::Exception& e) {
        return std::unexpected(from_exception(e));
    } catch (const std::exception& e) {
        return std::unexpected(from_exception(e));
    }
}

void bind_value(SQLite::Statement& stmt, int index, const DbValue& value) {
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::int64_t>) {
                stmt.bind(index, static_cast<std::int64_t>(v));
            } else if constexpr (std::is_same_v<V, std::string>) {
                stmt.bind(index, v);
            } else {
                // What is left is the empty alternative, which is bound as NULL.
                stmt.bind(index);
            }
        },
        value);
}

// Missing text is stored as NULL, not as an empty string, and optional_text reads it back the same
// way, so the two stay distinct across a round trip.
void bind_optional(SQLite::Statement& stmt, int index, const std::optional<std::string>& text) {
    if (text) {
        stmt.bind(index, *text);
    } else {
        stmt.bind(index);
    }
}

std::optional<std::string> optional_text(const SQLite::Column& column) {
    if (column.isNull()) {
        return std::nullopt;
    }
    return column.getString();
}

// The range of path texts strictly below `path`: [low, high).
std::pair<std::string, std::string> subtree_bounds(std::string_view path) {
    std::string low(path);
    // A path that already ends in the separator is left as it is, so the root gives "/" and not
    // "//".
    if (low.empty() || low.back() != '/') {
        low += '/';
    }
    std::string high = low;
    // '0' directly follows '/' in ASCII, so for "/a" the range runs from "/a/" up to "/a0". "/a/z"
    // lies inside, "/a-b" sorts before it and "/ab" after it. This relies on SQLite's default
    // bytewise text comparison; another collation on `path` would break it.
    high.back() = '/' + 1;
    return {low, high};
}

// The braces are filled by with_clause, so one text makes both the fresh table and the temporary
// one of the upgrade. AUTOINCREMENT keeps SQLite from reusing the id of a deleted folder, so a
// leftover row in `files` cannot turn up in a new folder's listing.
const char* const kCreateCachedItem =
    "CREATE TABLE {} (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "path TEXT NOT NULL UNIQUE, insert_time INTEGER NOT NULL)";

// The key holds the account besides the id but not the folder: within an account an entry has a
// single row and belongs to one listing at a time.
const char* const kCreateFiles =
    "CREATE TABLE {} (id TEXT NOT NULL, parent_id INTEGER NOT NULL, name TEXT NOT NULL, "
    "file_type INTEGER NOT NULL, size INTEGER NOT NULL, create_time INTEGER NOT NULL, "
    "access_time INTEGER NOT NULL, write_time INTEGER NOT NULL, api_name TEXT NOT NULL, "
    "api_user TEXT NOT NULL, thumbnail_url TEXT, preview_url TEXT, file_hash TEXT, "
    "custom_data TEXT, original_name TEXT NOT NULL, PRIMARY KEY (id, api_name, api_user))";

// The fifteen columns of `files` in table order, in the statements below.
const char* const kSelectListingFiles =
    "SELECT id, parent_id, name, file_type, size, create_time, access_time, write_time, "
    "api_name, api_user, thumbnail_url, preview_url, file_hash, custom_data, original_name "
    "FROM files WHERE parent_id = ? ORDER BY name";

// An entry that turns up in another folder already has a row under its key. REPLACE removes that
// row and writes one with the new parent_id, so the entry leaves the old listing.
const char* const kInsertFile =
    "INSERT OR REPLACE INTO files (id, parent_id, name, file_type, size, create_time, "
    "access_time, write_time, api_name, api_user, thumbnail_url, preview_url, file_hash, "
    "custom_data, original_name) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Columns are named on both sides, so their order in the old table does not matter. A row that
// breaks the new key or a NOT NULL rule makes the copy fail, and the surrounding transaction
// brings the old table back.
const char* const kCopyOldFiles =
    "INSERT INTO files (id, parent_id, name, file_type, size, create_time, access_time, "
    "write_time, api_name, api_user, thumbnail_url, preview_url, file_hash, custom_data, "
    "original_name) SELECT id, parent_id, name, file_type, size, create_time, access_time, "
    "write_time, api_name, api_user, thumbnail_url, preview_url, file_hash, custom_data, "
    "original_name FROM files_old; DROP TABLE files_old;";

// A folder and its subtree: the exact path, or a path in ["<path>/", "<path>0").
const char* const kRemoveSubtreeFiles =
    "DELETE FROM files WHERE parent_id IN (SELECT id FROM cached_item WHERE path = ? OR "
    "(path >= ? AND path < ?))";
const char* const kRemoveSubtreeItems =
    "DELETE FROM cached_item WHERE path = ? OR (path >= ? AND path < ?)";

// `sql` must contain "{}", or the replace throws std::out_of_range. With "files" the text begins
// "CREATE TABLE files (id TEXT".
std::string with_clause(const char* sql, const char* clause) {
    std::string out(sql);
    out.replace(out.find("{}"), 2, clause);
    return out;
}

bool table_exists(DbConnection& c, const char* name) {
    auto& q = c.statement(
        "SELECT EXISTS (SELECT name FROM sqlite_master WHERE type='table' AND name=?)");
    q.bind(1, name);
    const bool exists = q.executeStep() && q.getColumn(0).getInt() != 0;
    // Ends the read. The statement stays in the connection's cache, and left on its row it would
    // keep a read open while prepare_schema drops and renames tables.
    q.reset();
    return exists;
}

// Meant to run inside a transaction, as initialze_sqlite does it: SQLite rolls back table changes
// too, so a failed upgrade leaves the old tables as they were.
VoidResult prepare_schema(DbConnection& c) {
    auto& db = c.db();
    if (!table_exists(c, "cached_item")) {
        db.exec(with_clause(kCreateCachedItem, "IF NOT EXISTS cached_item"));
    } else {
        bool old_layout = false;
        SQLite::Statement info(db, "PRAGMA table_info(cached_item)");
        while (info.executeStep()) {
            old_layout = old_layout || info.getColumn(1).getString() == "time_to_live_secs";
        }
        if (old_layout) {
            // The ids are copied along with the paths, because the parent_id values in `files`
            // refer to them.
            db.exec(with_clause(kCreateCachedItem, "cached_item_new"));
            db.exec("INSERT INTO cached_item_new (id, path, insert_time) "
                    "SELECT id, path, insert_time FROM cached_item;"
                    "DROP TABLE cached_item;"
                    "ALTER TABLE cached_item_new RENAME TO cached_item;");
        }
    }
    if (!table_exists(c, "files")) {
        db.exec(with_clause(kCreateFiles, "IF NOT EXISTS files"));
    } else {
        bool old_layout = false;
        SQLite::Statement info(db, "PRAGMA table_info(files)");
        while (info.executeStep()) {
            old_layout = old_layout || (info.getColumn(1).getString() == "api_user" &&
                                        info.getColumn(5).getInt() == 0);
        }
        if (old_layout) {
            // Flushed at once, since stdout may be buffered and copying a large table can take a
            // while.
            std::puts("start upgrading database");
            std::fflush(stdout);
            set_startup_status(false, false, "Upgrading database");
            // The old table is moved aside first, so the new one is created under its final name;
            // kCopyOldFiles then fills it and drops the old one.
            db.exec("ALTER TABLE files RENAME TO files_old;");
            db.exec(with_clause(kCreateFiles, "files"));
            db.exec(kCopyOldFiles);
        }
    }
    // Comes after the upgrades: dropping an old table drops its indexes as well, and these
    // statements then put them back.
    db.exec("CREATE INDEX IF NOT EXISTS path_index ON cached_item (path)");
    db.exec("CREATE INDEX IF NOT EXISTS parent_index ON files (parent_id)");
    return {};
}

// The row's fields from its name to its original name, in the column order
// that inserts and updates share, from parameter `first` on.
void bind_row_fields(SQLite::Statement& q, int first, const EntryData& row) {
    // Takes 13 parameters, `first` to `first` + 12. The insert passes 3, after id and parent_id;
    // the update passes 1 and binds its key from 14 on. A new column shifts these numbers in both.
    // Times are bound just as the row holds them.
    q.bind(first, row.name);
    q.bind(first + 1, static_cast<std::int64_t>(row.file_type));
    q.bind(first + 2, static_cast<std::int64_t>(row.size));
    q.bind(first + 3, static_cast<std::int64_t>(row.create_time));
    q.bind(first + 4, static_cast<std::int64_t>(row.access_time));
    q.bind(first + 5, static_cast<std::int64_t>(row.write_time));
    q.bind(first + 6, row.api_name);
    q.bind(first + 7, row.api_user);
    bind_optional(q, first + 8, row.thumbnail_url);
    bind_optional(q, first + 9, row.preview_url);
    bind_optional(q, first + 10, row.file_hash);
    bind_optional(q, first + 11, row.custom_data);
    q.bind(first + 12, row.original_name);
}

// Column numbers count from 0 in the order of kSelectListingFiles and have to change together with
// it. Texts are copied out, so the row outlives the next step of the statement.
EntryData read_row(SQLite::Statement& q) {
    EntryData row;
    row.id = q.getColumn(0).getString();
    row.parent_id = q.getColumn(1).getInt64();
    row.name = q.getColumn(2).getString();
    row.file_type = q.getColumn(3).getInt();
    // SQLite integers are signed. A size above the signed range is stored as a negative number,
    // and this cast restores it.
    row.size = static_cast<std::uint64_t>(q.getColumn(4).getInt64());
    row.create_time = q.getColumn(5).getInt64();
    row.access_time = q.getColumn(6).getInt64();
    row.write_time = q.getColumn(7).getInt64();
    row.api_name = q.getColumn(8).getString();
    row.api_user = q.getColumn(9).getString();
    row.thumbnail_url = optional_text(q.getColumn(10));
    row.preview_url = optional_text(q.getColumn(11));
    row.file_hash = optional_text(q.getColumn(12));
    row.custom_data = optional_text(q.getColumn(13));
    row.original_name = q.getColumn(14).getString();
    return row;
}

}  // namespace

// ---- connection ---------------------------------------------------------------

DbConnection::DbConnection(std::unique_ptr<SQLite::Database> db) : db_(std::move(db)) {}
DbConnection::DbConnection(DbConnection&&) noexcept = default;
DbConnection& DbConnection::operator=(DbConnection&&) noexcept = default;
DbConnection::~DbConnection() {
    statements_.clear();  // statements before their database
}

Result<DbConnection> DbConnection::open(const std::filesystem::path& path,
                                        std::chrono::milliseconds busy_timeout) {
    return guarded([&]() -> Result<DbConnection> {
        // One thread at a time uses a connection (see the class): SQLite's
        // own lock around every call, column reads included, is not needed.
        auto db = std::make_unique<SQLite::Database>(
            path.string(),
            SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI |
                SQLite::OPEN_NOMUTEX,
            static_cast<int>(busy_timeout.count()));
        // Lets errors carry the detailed reason. Code that compares with primary codes has to mask
        // them, as facility_code does.
        sqlite3_extended_result_codes(db->getHandle(), 1);
        return DbConnection(std::move(db));
    });
}

SQLite::Statement& DbConnection::statement(const std::string& sql) {
    // The SQL text is the key. If preparing throws, the slot stays null and the next call tries
    // again. The statement sits behind a pointer, so the returned reference survives growth of the
    // map.
    auto& slot = statements_[sql];
    if (!slot) {
        slot = std::make_unique<SQLite::Statement>(*db_, sql);
    } else {
        // Clears what the last use left behind, so an old parameter cannot slip into a new run. It
        // also means that asking for the same SQL while still stepping through its rows ends that
        // read.
        slot->reset();
        slot->clearBindings();
    }
    return *slot;
}

VoidResult DbConnection::execute(std::string_view sql, const std::vector<DbValue>& params) {
    return guarded([&]() -> VoidResult {
        auto& stmt = statement(std::string(sql));
        // Parameters count from 1, the vector from 0.
        for (std::size_t i = 0; i < params.size(); ++i) {
            bind_value(stmt, static_cast<int>(i + 1), params[i]);
        }
        // Steps until done and ignores rows. The library's exec() throws when a statement returns
        // a row, which this loop tolerates.
        while (stmt.executeStep()) {
        }
        return {};
    });
}

Result<std::vector<DbRow>> DbConnection::query(std::string_view sql,
                                               const std::vector<DbValue>& params,
                                               bool expect_row) {
    return guarded([&]() -> Result<std::vector<DbRow>> {
        auto& stmt = statement(std::string(sql));
        for (std::size_t i = 0; i < params.size(); ++i) {
            bind_value(stmt, static_cast<int>(i + 1), params[i]);
        }
        std::vector<DbRow> rows;
        while (stmt.executeStep()) {
            DbRow row;
            for (int c = 0; c < stmt.getColumnCount(); ++c) {
                const SQLite::Column column = stmt.getColumn(c);
                // Integers and NULL keep their type; anything else, floating-point values
                // included, is returned as text.
                if (column.isInteger()) {
                    row.emplace_back(static_cast<std::int64_t>(column.getInt64()));
                } else if (column.isNull()) {
                    row.emplace_back(std::monostate{});
                } else {
                    row.emplace_back(column.getString());
                }
            }
            rows.push_back(std::move(row));
        }
        // For callers to whom no row is a failure. It is reported with SQLITE_DONE, the code
        // SQLite gives when a statement has no further row.
        if (expect_row && rows.empty()) {
            return std::unexpected(sqlite_error(SQLITE_DONE, "Query returned no rows"));
        }
        return rows;
    });
}

// ---- pool -----------------------------------------------------------------------

PooledConnection::PooledConnection(std::shared_ptr<DbPool> pool,
                                   std::unique_ptr<DbConnection> connection)
    : pool_(std::move(pool)), connection_(std::move(connection)) {}

// A moved-from object holds null pointers and returns nothing. The shared pointer keeps the pool
// alive as long as one of its connections is lent out.
PooledConnection::~PooledConnection() {
    if (pool_ && connection_) {
        pool_->give_back(std::move(connection_));
    }
}

DbPool::DbPool(std::filesystem::path path, DbPoolOptions options)
    : path_(std::move(path)), options_(options) {}

namespace {

// The database holds the listings of the user's folders: made 0600 before
// SQLite opens it (its journal and WAL files take the database's mode), in
// a folder of 0700 when the service makes that. A special name (":memory:",
// a "file:" URI) is left to SQLite.
void make_private_database(const std::filesystem::path& path) {
    const std::string text = path.string();
    if (text.empty() || text == ":memory:" || text.starts_with("file:")) return;
    if (path.has_parent_path()) (void)kit::make_private_folders(path.parent_path());
    // Without O_TRUNC an existing database keeps its content, and the mode applies only to a newly
    // created file. A failure is left for SQLite to report when it opens the path.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kit::kPrivateFileMode);
    // Closed before SQLite opens the file: closing a descriptor later would drop the POSIX locks
    // this process holds on the same file.
    if (fd >= 0) ::close(fd);
}

}  // namespace

Result<std::shared_ptr<DbPool>> DbPool::open(std::filesystem::path path, DbPoolOptions options) {
    make_private_database(path);
    auto pool = std::make_shared<DbPool>(std::move(path), options);
    // All connections are opened now, and one failure gives up the whole pool. `idle_` needs no
    // lock here, as nobody else knows the pool yet.
    for (std::size_t i = 0; i < options.size; ++i) {
        auto connection = DbConnection::open(pool->path_, options.busy_timeout);
        if (!connection) {
            return std::unexpected(CoreError(ErrorKind::ConnectionPoolError,
                                             FacilityError{0, connection.error().diagnostic()}));
        }
        std::optional<CoreError> last;
        bool wal = false;
        // Switching the journal mode needs the database to itself for a moment and can fail while
        // another connection uses it, hence up to five attempts with a pause after each failure.
        for (int attempt = 0; attempt < 5 && !wal; ++attempt) {
            // Success means that a row came back, whatever mode it names. An in-memory database,
            // which cannot use WAL, therefore opens as well.
            auto rows = connection->query("PRAGMA journal_mode = WAL;", {}, true);
            if (rows) {
                wal = true;
            } else {
                last = rows.error();
                std::this_thread::sleep_for(options.wal_retry_pause);
            }
        }
        if (!wal) {
            // `last` is set here: without WAL each of the attempts failed and recorded its error.
            TV_ERROR(kTarget, "PRAGMA journal_mode = WAL failed: {}", last->diagnostic());
            return std::unexpected(
                CoreError(ErrorKind::ConnectionPoolError, FacilityError{0, last->diagnostic()}));
        }
        pool->idle_.push_back(std::make_unique<DbConnection>(std::move(*connection)));
    }
    return pool;
}

std::optional<PooledConnection> DbPool::acquire() {
    std::unique_lock lock(mutex_);
    // Waits at most checkout_timeout. The predicate is checked under the lock, so a connection
    // returned before the wait began is seen and a stray wake-up is harmless.
    if (!available_.wait_for(lock, options_.checkout_timeout, [&] { return !idle_.empty(); })) {
        return std::nullopt;
    }
    // The connection returned last goes out first, so under light load the same few are reused
    // along with their prepared statements.
    auto connection = std::move(idle_.back());
    idle_.pop_back();
    // shared_from_this needs the pool to be owned by a shared_ptr, as `open` arranges.
    return PooledConnection(shared_from_this(), std::move(connection));
}

void DbPool::give_back(std::unique_ptr<DbConnection> connection) {
    {
        // The lock ends before the notification, so the woken thread does not run straight into a
        // held mutex.
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(connection));
    }
    available_.notify_one();
}

// ---- helpers -------------------------------------------------------------------

std::filesystem::path dir_cache_db_path() {
    return get_system_settings().dir_cache_persistence_location / "dir_cache.sqlite";
}

namespace {

// The low byte of an extended code is the primary one: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff
// gives 5, SQLITE_BUSY. Errors of another kind yield -1, which matches no SQLite code.
int facility_code(const CoreError& error) {
    if (error.kind() != ErrorKind::SqliteError) {
        return -1;
    }
    const auto* facility = std::get_if<FacilityError>(&error.payload());
    return facility ? facility->code & 0xff : -1;
}

}  // namespace

bool is_db_busy(const CoreError& error) {
    const int code = facility_code(error);
    // BUSY comes from a lock held by another connection, LOCKED from a conflict inside the same
    // connection or a shared cache.
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

// Covers the detailed variants as well: SQLITE_CONSTRAINT_UNIQUE, 2067, has 19 in its low byte.
bool is_db_constraint(const CoreError& error) { return facility_code(error) == SQLITE_CONSTRAINT; }

VoidResult in_transaction(DbConnection& connection,
                          const std::function<VoidResult(DbConnection&)>& body) {
    // DEFERRED takes no lock yet, so a body that just reads never asks for the write lock, and a
    // busy error may first show up inside the body. Calls cannot be nested, because SQLite refuses
    // BEGIN within a transaction.
    auto begun = connection.execute("BEGIN DEFERRED");
    if (!begun) {
        return begun;
    }
    // An exception from the body becomes an error here, so it reaches the rollback too instead of
    // leaving the transaction open on a connection that returns to the pool.
    VoidResult result = guarded([&] { return body(connection); });
    if (result) {
        result = connection.execute("COMMIT");
    }
    // Also covers a failed COMMIT, which can leave the transaction open. The outcome of the
    // rollback is ignored, so the caller gets the error that caused it.
    if (!result) {
        (void)connection.execute("ROLLBACK");
    }
    return result;
}

VoidResult initialze_sqlite(DbConnection& connection) {
    // One transaction spans both tables, so a failure in the second also undoes the upgrade of the
    // first.
    auto prepared = in_transaction(connection, prepare_schema);
    if (!prepared) {
        TV_ERROR(kTarget, "initialze_sqlite failed: {}", prepared.error().diagnostic());
        return prepared;
    }
    std::puts("database initialized");
    std::fflush(stdout);
    set_startup_status(false, false, "database initialized");
    return {};
}

// ---- row operations --------------------------------------------------------------

Result<std::optional<StoredListing>> read_stored_listing(DbConnection& c, std::string_view path) {
    // Two reads, the folder and then its rows: run them in one transaction, or a writer in between
    // could make them disagree.
    return guarded([&]() -> Result<std::optional<StoredListing>> {
        auto& item = c.statement("SELECT id, insert_time FROM cached_item WHERE path = ?");
        item.bind(1, std::string(path));
        // An unknown path gives an empty optional, which differs from a known folder whose list of
        // rows is empty.
        if (!item.executeStep()) {
            return std::nullopt;
        }
        StoredListing listing;
        listing.id = item.getColumn(0).getInt64();
        listing.insert_time = filetime_from_stored_seconds(item.getColumn(1).getInt64());
        // The values are already copied, so this read can end before the next one starts.
        item.reset();
        auto& files = c.statement(kSelectListingFiles);
        files.bind(1, static_cast<std::int64_t>(listing.id));
        while (files.executeStep()) {
            listing.rows.push_back(read_row(files));
        }
        return listing;
    });
}

Result<std::int64_t> upsert_cached_item(DbConnection& c, std::string_view path,
                                        FileTime insert_time) {
    return guarded([&]() -> Result<std::int64_t> {
        // On a known path DO UPDATE keeps the row and its id. INSERT OR REPLACE would assign a new
        // id and cut the folder off from its rows in `files`.
        auto& upsert = c.statement(
            "INSERT INTO cached_item (path, insert_time) VALUES (?, ?) ON CONFLICT(path) DO "
            "UPDATE SET insert_time = excluded.insert_time");
        upsert.bind(1, std::string(path));
        upsert.bind(2, static_cast<std::int64_t>(stored_seconds_from_filetime(insert_time)));
        upsert.exec();
        // Read back by path, since SQLite's last insert id is not set when the statement took the
        // update branch.
        auto id = cached_item_id(c, path);
        if (!id) {
            return std::unexpected(id.error());
        }
        if (!*id) {
            return std::unexpected(sqlite_error(SQLITE_DONE, "Query returned no rows"));
        }
        return **id;
    });
}

Result<std::optional<std::int64_t>> cached_item_id(DbConnection& c, std::string_view path) {
    return guarded([&]() -> Result<std::optional<std::int64_t>> {
        auto& q = c.statement("SELECT id FROM cached_item WHERE path = ?");
        q.bind(1, std::string(path));
        // No row is an answer, not an error: the optional is empty.
        if (!q.executeStep()) {
            return std::nullopt;
        }
        const std::int64_t id = q.getColumn(0).getInt64();
        q.reset();
        return id;
    });
}

VoidResult insert_file_row(DbConnection& c, std::int64_t parent_id, const EntryData& row) {
    return guarded([&]() -> VoidResult {
        auto& q = c.statement(kInsertFile);
        q.bind(1, row.id);
        q.bind(2, static_cast<std::int64_t>(parent_id));
        // Fills parameters 3 to 15.
        bind_row_fields(q, 3, row);
        q.exec();
        return {};
    });
}

VoidResult update_entry_in_db_internal(DbConnection& c, const EntryData& row) {
    return guarded([&]() -> VoidResult {
        // Leaves parent_id alone, so the entry stays in its folder. When no row has this key,
        // nothing changes and the call still succeeds.
        auto& q = c.statement(
            "UPDATE files SET name = ?, file_type = ?, size = ?, create_time = ?, "
            "access_time = ?, write_time = ?, api_name = ?, api_user = ?, thumbnail_url = ?, "
            "preview_url = ?, file_hash = ?, custom_data = ?, original_name = ? "
            "WHERE id = ? AND api_name = ? AND api_user = ?");
        bind_row_fields(q, 1, row);
        // The key follows the 13 fields, at 14 to 16.
        q.bind(14, row.id);
        q.bind(15, row.api_name);
        q.bind(16, row.api_user);
        q.exec();
        return {};
    });
}

VoidResult remove_entries_from_db_internal(DbConnection& c, const std::vector<FileRowKey>& keys) {
    if (keys.empty()) {
        return {};
    }
    return guarded([&]() -> VoidResult {
        for (const auto& key : keys) {
            // Fetched anew for each key, because that call resets the statement and clears its
            // parameters. A key without a row deletes nothing.
            auto& q =
                c.statement("DELETE FROM files WHERE id = ? AND api_name = ? AND api_user = ?");
            q.bind(1, key.id);
            q.bind(2, key.api_name);
            q.bind(3, key.api_user);
            q.exec();
        }
        return {};
    });
}

VoidResult remove_cached_item_from_db_internal(DbConnection& c, std::string_view path) {
    return guarded([&]() -> VoidResult {
        const auto [low, high] = subtree_bounds(path);
        // Has to run before the folders are deleted, since it finds the rows through their ids in
        // `cached_item`. The folder's own entry belongs to its parent's listing and stays.
        auto& files = c.statement(kRemoveSubtreeFiles);
        files.bind(1, std::string(path));
        files.bind(2, low);
        files.bind(3, high);
        files.exec();
        auto& items = c.statement(kRemoveSubtreeItems);
        items.bind(1, std::string(path));
        items.bind(2, low);
        items.bind(3, high);
        items.exec();
        return {};
    });
}

VoidResult rename_path_in_db_internal(DbConnection& c, std::string_view old_path,
                                      std::string_view new_path) {
    return guarded([&]() -> VoidResult {
        const auto [low, high] = subtree_bounds(old_path);
        // Paths are collected before any is changed: updating the column that the scan runs over
        // could make it meet a renamed row again.
        std::vector<std::string> below;
        {
            auto& select =
                c.statement("SELECT path FROM cached_item WHERE path >= ? AND path < ?");
            select.bind(1, low);
            select.bind(2, high);
            while (select.executeStep()) {
                below.push_back(select.getColumn(0).getString());
            }
        }
        auto& update = c.statement("UPDATE cached_item SET path = ? WHERE path = ?");
        // Ends in '/', just like `low`, so the remainder of a path can be appended directly.
        const std::string new_low = subtree_bounds(new_path).first;
        for (const auto& path : below) {
            // SQLite refuses to bind parameters to a statement that has run and was not reset.
            update.reset();
            // Renaming "/a" to "/x/y" turns "/a/b/c" into "/x/y/" plus "b/c". The ids do not
            // change, so the rows in `files` need no update. A target path that already has a row
            // violates UNIQUE and fails the call.
            update.bind(1, new_low + path.substr(low.size()));
            update.bind(2, path);
            update.exec();
        }
        // The range held only paths strictly below, so the folder itself is renamed separately.
        update.reset();
        update.bind(1, std::string(new_path));
        update.bind(2, std::string(old_path));
        update.exec();
        return {};
    });
}

VoidResult expire_in_db(DbConnection& c, std::string_view path, bool subtree) {
    return guarded([&]() -> VoidResult {
        if (!subtree) {
            // The row and its files remain; only the time is reset, so the names are still there
            // for a later load. A path without a row changes nothing.
            auto& q = c.statement("UPDATE cached_item SET insert_time = 0 WHERE path = ?");
            q.bind(1, std::string(path));
            q.exec();
            return {};
        }
        const auto [low, high] = subtree_bounds(path);
        auto& q = c.statement(
            "UPDATE cached_item SET insert_time = 0 WHERE path = ? OR (path >= ? AND path < ?)");
        q.bind(1, std::string(path));
        q.bind(2, low);
        q.bind(3, high);
        q.exec();
        return {};
    });
}

VoidResult clear_dir_cache_db(DbConnection& c) {
    return guarded([&]() -> VoidResult {
        // The schema has no foreign keys, so nothing cascades and both tables have to be emptied.
        // A surrounding transaction is needed to make the two deletes one step.
        c.db().exec("DELETE FROM cached_item");
        c.db().exec("DELETE FROM files");
        return {};
    });
}

}  // namespace cloudapi::cache::dir_cache
