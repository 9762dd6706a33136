/*
 * Fills the SQLite directory cache directly through the cache's own functions, in one transaction,
 * so the folder's item and its rows are stored by the same code the cache offers.
 */
#include "support/seeded_listing.hpp"

#include <gtest/gtest.h>

#include "cache/dir_cache/dir_cache_db.hpp"
#include "kit/filetime.hpp"

namespace cloudapi::testing {

using cloudapi::cache::dir_cache::DbConnection;
using cloudapi::cache::dir_cache::in_transaction;
using cloudapi::cache::dir_cache::initialze_sqlite;
using cloudapi::cache::dir_cache::insert_file_row;
using cloudapi::cache::dir_cache::upsert_cached_item;
using cloudapi::kit::VoidResult;
using cloudapi::kit::fail;
using cloudapi::kit::filetime_now;
using cloudapi::vfs::entry::EntryData;

void seed_cached_listing(const std::filesystem::path& home, const std::string& folder,
                         std::vector<EntryData> rows, const std::vector<std::string>& empty_listings) {
    auto db = DbConnection::open(home / "dir_cache.sqlite");
    ASSERT_TRUE(db) << db.error().display();
    ASSERT_TRUE(initialze_sqlite(*db));
    auto stored = in_transaction(*db, [&](DbConnection& connection) -> VoidResult {
        // The folder's item comes first, because its id is the parent that each row below is
        // stored under.
        auto parent = upsert_cached_item(connection, folder, filetime_now());
        if (!parent) return fail(std::move(parent.error()));
        for (EntryData& row : rows) {
            row.parent_id = *parent;
            if (auto inserted = insert_file_row(connection, *parent, row); !inserted) return inserted;
        }
        // An item with no file rows under it is what makes a cached empty listing.
        for (const std::string& empty : empty_listings) {
            if (auto cached = upsert_cached_item(connection, empty, filetime_now()); !cached) {
                return fail(std::move(cached.error()));
            }
        }
        return {};
    });
    // An error inside the lambda ends it at once and surfaces here; ASSERT leaves only this
    // function, not the calling test.
    ASSERT_TRUE(stored) << stored.error().display();
}

}  // namespace cloudapi::testing
