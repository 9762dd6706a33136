// Connections to the directory cache's database "dir_cache.sqlite", which
// exists only while the cache is persisted (setting dir_cache_persistence).
// Statements run synchronously: call them from blocking jobs, never from a
// runtime worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core_error.hpp"

struct sqlite3;

namespace cloudapi {

using DbValue = std::variant<std::monostate, std::int64_t, std::string>;
using DbRow = std::vector<DbValue>;

class DbConnection {
public:
    static Result<DbConnection> open(const std::filesystem::path& path);

    // Runs one statement with its parameters bound in order.
    VoidResult execute(std::string_view sql, const std::vector<DbValue>& params = {});
    // Every row of one query. SqliteError (code SQLITE_DONE) when
    // `expect_row` is set and there is none.
    Result<std::vector<DbRow>> query(std::string_view sql, const std::vector<DbValue>& params,
                                     bool expect_row);

private:
    explicit DbConnection(sqlite3* db);
    struct Close {
        void operator()(sqlite3* db) const;
    };
    std::unique_ptr<sqlite3, Close> db_;
};

// "dir_cache.sqlite" in the folder of the setting dir_cache_persistence_location.
std::filesystem::path dir_cache_db_path();

// A connection while the cache is persisted, none otherwise; SqliteError
// when the database cannot be opened.
Result<std::optional<DbConnection>> get_db_connection();

}  // namespace cloudapi
