// The directory cache's stored listings as the cache reads them back: a
// folder's cached_item row and its files rows, whose column values (of any
// SQLite type, as a damaged or hand-edited file may hold) come from the
// input, read with read_stored_listing and then taken apart as an entry is
// made from a row (file type, times, hashes). One in-memory database with
// the real schema serves every input; each input's rows are rolled back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "cache/dir_cache/dir_cache_db.hpp"
#include "vfs/entry/entry.hpp"
#include "fuzz/support/fuzz_support.hpp"

namespace {

using cloudapi::cache::dir_cache::DbConnection;
using cloudapi::cache::dir_cache::initialze_sqlite;
using cloudapi::cache::dir_cache::read_stored_listing;
using cloudapi::vfs::entry::EntryData;
using cloudapi::vfs::entry::file_type_from_stored;
using cloudapi::vfs::entry::filetime_from_stored_seconds;
using cloudapi::vfs::entry::hashes_from_json;

using namespace cloudapi;

constexpr int kFileColumns = 15;
constexpr int kMaxRows = 8;

DbConnection& database() {
    static DbConnection* connection = [] {
        auto opened = DbConnection::open(":memory:");
        if (!opened || !initialze_sqlite(*opened)) std::abort();
        return new DbConnection(std::move(*opened));
    }();
    return *connection;
}

// One column value: NULL, an integer, a real, a text or a blob.
void bind_value(SQLite::Statement& statement, int index, tavrin::fuzz::InputReader& input) {
    switch (input.byte() % 5) {
        case 0: statement.bind(index); break;
        case 1: statement.bind(index, static_cast<std::int64_t>(input.u64())); break;
        case 2: {
            const std::uint64_t bits = input.u64();
            double real = 0;
            std::memcpy(&real, &bits, sizeof real);
            statement.bind(index, real);
            break;
        }
        default: {
            const bool blob = input.byte() % 2 == 0;
            std::string bytes;
            for (std::size_t length = input.byte(); length > 0 && !input.rest().empty(); --length) {
                bytes.push_back(static_cast<char>(input.byte()));
            }
            if (blob) {
                statement.bind(index, bytes.data(), static_cast<int>(bytes.size()));
            } else {
                statement.bind(index, bytes);
            }
        }
    }
}

void read_back(DbConnection& connection) {
    auto listing = read_stored_listing(connection, "/");
    if (!listing || !*listing) return;
    for (const EntryData& row : (*listing)->rows) {
        (void)file_type_from_stored(row.file_type);
        (void)filetime_from_stored_seconds(row.create_time);
        (void)filetime_from_stored_seconds(row.access_time);
        (void)filetime_from_stored_seconds(row.write_time);
        if (row.file_hash) (void)hashes_from_json(*row.file_hash);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    DbConnection& connection = database();
    tavrin::fuzz::InputReader input(data, size);
    if (!connection.execute("BEGIN")) std::abort();
    try {
        SQLite::Statement folder(connection.db(), "INSERT INTO cached_item (path, insert_time) VALUES ('/', ?)");
        bind_value(folder, 1, input);
        folder.exec();
        const std::int64_t parent = connection.db().getLastInsertRowid();
        const int rows = input.byte() % (kMaxRows + 1);
        for (int i = 0; i < rows; ++i) {
            SQLite::Statement file(connection.db(),
                                   "INSERT OR REPLACE INTO files (id, parent_id, name, file_type, size, create_time, "
                                   "access_time, write_time, api_name, api_user, thumbnail_url, preview_url, "
                                   "file_hash, custom_data, original_name) VALUES "
                                   "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            for (int column = 1; column <= kFileColumns; ++column) {
                if (column == 2) {
                    file.bind(column, parent);
                } else {
                    bind_value(file, column, input);
                }
            }
            file.exec();
        }
    } catch (const SQLite::Exception&) {
        // A row the schema refuses (a NULL in a NOT NULL column) cannot be
        // stored, so it is never read back either.
    }
    read_back(connection);
    if (!connection.execute("ROLLBACK")) std::abort();
    return 0;
}
