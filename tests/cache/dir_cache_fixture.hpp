// Shared by the directory-cache tests: a fake account "FakeCloud"/"fake-user"
// mounted at /acc, entries built by hand under a root of their own, a cache
// whose merge events are recorded, and its database in a temporary folder.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/dir_cache/dir_cache.hpp"
#include "cache/dir_cache/dir_cache_db.hpp"
#include "vfs/entry/entry.hpp"
#include "storage/storage_test_support.hpp"
#include "support/fake_provider.hpp"
#include "settings/system_settings.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::testing {

using cloudapi::cache::dir_cache::CachedItem;
using cloudapi::cache::dir_cache::CachedListing;
using cloudapi::cache::dir_cache::DbConnection;
using cloudapi::cache::dir_cache::DbPool;
using cloudapi::cache::dir_cache::DbPoolOptions;
using cloudapi::cache::dir_cache::DbRow;
using cloudapi::cache::dir_cache::DbValue;
using cloudapi::cache::dir_cache::DirCache;
using cloudapi::cache::dir_cache::initialze_sqlite;
using cloudapi::kit::FileTime;
using cloudapi::kit::TaskHandle;
using cloudapi::kit::VPath;
using cloudapi::kit::VoidResult;
using cloudapi::kit::block_on;
using cloudapi::settings::SystemSettings;
using cloudapi::settings::get_system_settings;
using cloudapi::settings::update_system_settings;
using cloudapi::vfs::ChangeEvent;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;

class DirCacheFixture : public ::testing::Test {
protected:
    void SetUp() override {
        enable_file_logging();
        folder = std::filesystem::temp_directory_path() /
                 ("dircache-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        saved = get_system_settings();
        update_system_settings([&](SystemSettings& s) {
            s.dir_cache_persistence = true;
            s.dir_cache_persistence_location = folder;
            s.dir_cache_ttl_secs = 40;
        });
        fake = std::make_shared<FakeProvider>();
        registration.emplace(fake, "/acc");
        root = std::make_shared<Entry>(Entry::new_root());
        acc = entry("acc-root", "acc", FileType::Directory, *root);
        restart();
    }

    void TearDown() override {
        cache.reset();
        update_system_settings([&](SystemSettings& s) { s = saved; });
        registration.reset();
        std::filesystem::remove_all(folder);
    }

    // A new cache over the same database file, as after a restart; the root
    // listing (which is never persisted) is put back in memory.
    void restart() {
        drain();
        cache = std::make_unique<DirCache>([this](std::vector<ChangeEvent> batch) {
            std::lock_guard lock(events_mutex);
            batches.push_back(std::move(batch));
        });
        DbPoolOptions options;
        options.busy_timeout = std::chrono::milliseconds(20);
        auto pool = DbPool::open(folder / "dir_cache.sqlite", options);
        ASSERT_TRUE(pool) << pool.error().diagnostic();
        auto connection = (*pool)->acquire();
        ASSERT_TRUE(connection);
        ASSERT_TRUE(initialze_sqlite(**connection));
        connection.reset();
        cache->attach_pool(std::move(*pool));
        block_on(cache->insert_entries_with_cached_item_into_db_internal(VPath("/"), {acc}, true,
                                                                         false, false));
    }

    EntryPtr entry(const std::string& id, const std::string& name, FileType type,
                   const Entry& parent, FileTime write_time = 130000000000000000) {
        auto attr = EntryAttr::make(id, name, type, write_time, write_time, write_time);
        auto made = std::make_shared<Entry>(Entry::make(attr, *fake));
        made->set_parent(parent);
        return made;
    }
    EntryPtr file(const std::string& id, const std::string& name, const Entry& parent) {
        return entry(id, name, FileType::RegularFile, parent);
    }
    EntryPtr dir(const std::string& id, const std::string& name, const Entry& parent) {
        return entry(id, name, FileType::Directory, parent);
    }

    void merge(const std::string& path, std::vector<EntryPtr> children, bool notify = true,
               bool memory_only = false) {
        block_on(cache->insert_entries_with_cached_item_into_db_internal(
            VPath(path), std::move(children), memory_only, notify, false));
    }

    std::optional<CachedListing> cached(const std::string& path, bool check_expires = true) {
        return block_on(cache->get_cached_subfiles(VPath(path), false, check_expires));
    }

    static std::vector<std::string> names(const std::vector<EntryPtr>& children) {
        std::vector<std::string> out;
        for (const auto& child : children) out.push_back(child->get_name());
        return out;
    }
    std::vector<std::string> names_at(const std::string& path) {
        auto listing = cached(path, false);
        return listing ? names(listing->children) : std::vector<std::string>{"<none>"};
    }

    // Waits for every background writer recorded in the listings.
    void drain() {
        if (!cache) return;
        std::vector<TaskHandle<VoidResult>> handles;
        cache->for_each_item([&](const std::string&, const CachedItem& item) {
            handles.insert(handles.end(), item.pending_writes.begin(), item.pending_writes.end());
        });
        for (const auto& handle : handles) (void)block_on(handle.join());
    }

    // Rows of one query on a connection of our own.
    std::vector<DbRow> rows(const std::string& sql, const std::vector<DbValue>& params = {}) {
        auto db = DbConnection::open(folder / "dir_cache.sqlite");
        EXPECT_TRUE(db);
        auto result = db->query(sql, params, false);
        EXPECT_TRUE(result) << result.error().diagnostic();
        return result ? *result : std::vector<DbRow>{};
    }
    std::vector<std::string> texts(const std::string& sql, const std::vector<DbValue>& params = {}) {
        std::vector<std::string> out;
        for (const auto& row : rows(sql, params)) out.push_back(std::get<std::string>(row.at(0)));
        return out;
    }

    std::vector<std::vector<ChangeEvent>> taken_batches() {
        std::lock_guard lock(events_mutex);
        return std::exchange(batches, {});
    }

    std::filesystem::path folder;
    SystemSettings saved;
    std::shared_ptr<FakeProvider> fake;
    std::optional<ScopedRegistration> registration;
    EntryPtr root;
    EntryPtr acc;
    std::unique_ptr<DirCache> cache;
    std::mutex events_mutex;
    std::vector<std::vector<ChangeEvent>> batches;
};

}  // namespace cloudapi::testing
