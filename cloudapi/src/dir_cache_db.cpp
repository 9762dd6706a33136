/*
 * Wraps SQLite's C interface in owning types and Result values. Both execute and query prepare one
 * statement, bind its parameters, step it until SQLite reports the end and finalise it when the
 * Statement leaves scope. get_db_connection looks at the settings on each call and opens a new
 * connection, which closes when its owner is destroyed.
 */
#include "dir_cache_db.hpp"

#include <sqlite3.h>

#include <utility>

#include "system_settings.hpp"

namespace cloudapi {

namespace {

struct FinalizeStatement {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// SQLite's message describes the latest call on the connection, so this must run before any other
// call on it, finalising included.
CoreError last_error(sqlite3* db, int code) { return sqlite_error(code, sqlite3_errmsg(db)); }

Result<Statement> prepare(sqlite3* db, std::string_view sql, const std::vector<DbValue>& params) {
    sqlite3_stmt* raw = nullptr;
    // The length is passed because a string_view need not end in a zero byte. Only the first
    // statement of the text is compiled; what follows it is ignored.
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    // Owned before the check, so each early return below finalises the statement.
    Statement stmt(raw);
    if (rc != SQLITE_OK) return std::unexpected(last_error(db, rc));
    for (std::size_t i = 0; i < params.size(); ++i) {
        // SQLite counts parameters from 1: params[0] binds to index 1.
        const int index = static_cast<int>(i + 1);
        const int bound = std::visit(
            [&](const auto& value) {
                using V = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<V, std::int64_t>) {
                    return sqlite3_bind_int64(raw, index, value);
                } else if constexpr (std::is_same_v<V, std::string>) {
                    // SQLITE_TRANSIENT makes SQLite copy the text, so the statement does not
                    // depend on how long the parameters live.
                    return sqlite3_bind_text(raw, index, value.data(),
                                             static_cast<int>(value.size()), SQLITE_TRANSIENT);
                } else {
                    return sqlite3_bind_null(raw, index);
                }
            },
            params[i]);
        if (bound != SQLITE_OK) return std::unexpected(last_error(db, bound));
    }
    return stmt;
}

DbValue column_value(sqlite3_stmt* stmt, int column) {
    switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_INTEGER:
            return static_cast<std::int64_t>(sqlite3_column_int64(stmt, column));
        case SQLITE_NULL:
            return std::monostate{};
        // Floating-point values and blobs end up here too and are returned as strings. The text is
        // fetched before its length, because fetching may convert the value and change the byte
        // count.
        default: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
            return std::string(text ? text : "",
                               static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
        }
    }
}

}  // namespace

void DbConnection::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

DbConnection::DbConnection(sqlite3* db) : db_(db) {}

Result<DbConnection> DbConnection::open(const std::filesystem::path& path) {
    sqlite3* raw = nullptr;
    // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection, so two threads must
    // not use one at the same time.
    const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                       SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    // SQLite usually hands out a handle even when opening fails, and it has to be closed; taking
    // ownership first does that. The handle is null only when it could not be allocated, and then
    // there is no message to read.
    DbConnection connection(raw);
    if (rc != SQLITE_OK) {
        return std::unexpected(raw ? last_error(raw, rc) : sqlite_error(rc, ""));
    }
    return connection;
}

VoidResult DbConnection::execute(std::string_view sql, const std::vector<DbValue>& params) {
    auto stmt = prepare(db_.get(), sql, params);
    if (!stmt) return std::unexpected(stmt.error());
    int rc;
    // Rows are discarded, but stepping goes on to the end so that the statement runs to
    // completion.
    while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return std::unexpected(last_error(db_.get(), rc));
    return {};
}

Result<std::vector<DbRow>> DbConnection::query(std::string_view sql,
                                               const std::vector<DbValue>& params,
                                               bool expect_row) {
    auto stmt = prepare(db_.get(), sql, params);
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<DbRow> rows;
    int rc;
    while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
        DbRow row;
        const int columns = sqlite3_column_count(stmt->get());
        for (int c = 0; c < columns; ++c) row.push_back(column_value(stmt->get(), c));
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return std::unexpected(last_error(db_.get(), rc));
    if (expect_row && rows.empty()) {
        return std::unexpected(sqlite_error(SQLITE_DONE, "Query returned no rows"));
    }
    return rows;
}

std::filesystem::path dir_cache_db_path() {
    return get_system_settings().dir_cache_persistence_location / "dir_cache.sqlite";
}

Result<std::optional<DbConnection>> get_db_connection() {
    if (!get_system_settings().dir_cache_persistence) return std::nullopt;
    auto connection = DbConnection::open(dir_cache_db_path());
    if (!connection) return std::unexpected(connection.error());
    return std::optional<DbConnection>(std::move(*connection));
}

}  // namespace cloudapi
