// A 115 web account's folder at /115 with a persisted directory cache that
// already holds its listings, as after earlier runs: the fake account's
// tree (root "0", ids "1", "2", ...) is listed once into the cache, and
// from then on the listings are what the cache knows. Change events are
// recorded.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vfs/change_events.hpp"
#include "cache/dir_cache/dir_cache.hpp"
#include "cache/dir_cache/dir_cache_db.hpp"
#include "vfs/fs/create.hpp"
#include "vfs/fs/delete.hpp"
#include "vfs/fs_listing.hpp"
#include "storage/storage_test_support.hpp"
#include "support/fake_provider.hpp"
#include "support/recording_change_listener.hpp"
#include "settings/system_settings.hpp"
#include "kit/runtime.hpp"
#include "kit/vpath.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::testing {

using cloudapi::cache::dir_cache::CachedItem;
using cloudapi::cache::dir_cache::DbPool;
using cloudapi::cache::dir_cache::dir_cache;
using cloudapi::cache::dir_cache::initialze_sqlite;
using cloudapi::kit::TaskHandle;
using cloudapi::kit::VPath;
using cloudapi::kit::VoidResult;
using cloudapi::kit::block_on;
using cloudapi::settings::SystemSettings;
using cloudapi::settings::get_system_settings;
using cloudapi::settings::update_system_settings;
using cloudapi::vfs::VirtualFileSystem;
using cloudapi::vfs::find_by_path_default;
using cloudapi::vfs::get_file_system;
using cloudapi::vfs::get_subfiles;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::fs::create_dir_with_api;
using cloudapi::vfs::fs::remove_api_entry;

// SetUp seeds with persistence on. A derived fixture that wants the cache in memory alone can
// override SetUp and call seed(false); TearDown serves both, since detaching a pool that was never
// attached just sets null again.
class SeededCache : public ::testing::Test {
protected:
    static constexpr const char* kUid = "7001";

    void SetUp() override { seed(true); }

    // Undoes seed() step by step, because the file system, the directory cache and the settings
    // are shared by the tests in the process. The recorder goes first so that it does not see the
    // events of the unmounting.
    void TearDown() override {
        recorder.reset();
        block_on(remove_api_entry(*fs, "/", "115"));
        fs->entries_by_path.remove_below(VPath("/115"));
        dir_cache().remove_cached_listings_under(VPath("/115"));
        drain();
        dir_cache().attach_pool(nullptr);
        registration.reset();
        // seed() saves the settings before its first assertion, so this restores the right values
        // even when seeding stopped half way.
        update_system_settings([&](SystemSettings& s) { s = saved; });
        // Comes after the pool is detached, since the database file lies in this folder.
        std::filesystem::remove_all(folder);
    }

    // The account with "docs" (1) holding "a.txt" (2), and "music" (3);
    // every folder listed into the cache (and its database when persisted).
    void seed(bool persisted) {
        // Returns void because the ASSERT macros leave a function with a plain return. After a
        // failure here the caller carries on unless it checks for it.
        enable_file_logging();
        fs = get_file_system();
        // Needs TAVRIN_HOME in the environment. The test's name in the path gives each test its
        // own database, and what an earlier run left there is deleted before use.
        folder = std::filesystem::path(std::getenv("TAVRIN_HOME")) /
                 ("cache-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        saved = get_system_settings();
        update_system_settings([&](SystemSettings& s) {
            s.dir_cache_persistence = persisted;
            s.dir_cache_persistence_location = folder;
        });
        if (persisted) {
            auto pool = DbPool::open(folder / "dir_cache.sqlite");
            ASSERT_TRUE(pool) << pool.error().display();
            {
                // The inner block ends the connection's life before the pool is moved into the
                // cache.
                auto connection = (*pool)->acquire();
                ASSERT_TRUE(connection);
                ASSERT_TRUE(initialze_sqlite(**connection));
            }
            dir_cache().attach_pool(std::move(*pool));
        }
        FakeProvider::Options options;
        options.api_name = "115";
        options.api_user = kUid;
        fake = std::make_shared<FakeProvider>(options);
        docs = fake->add_folder("0", "docs");
        a_txt = fake->add_file(docs, "a.txt", "hello");
        music = fake->add_folder("0", "music");
        registration.emplace(fake, "/115");
        auto mounted = block_on(create_dir_with_api(*fs, "/115", fake));
        ASSERT_TRUE(mounted) << mounted.error().display();
        for (const char* path : {"/115", "/115/docs", "/115/music"}) {
            auto listed = block_on(get_subfiles(*fs, std::nullopt, path, true, false, false));
            ASSERT_TRUE(listed) << path << ": " << listed.error().display();
        }
        drain();
        // Starts last, so the events of mounting and of the first listings are not among those a
        // test sees.
        recorder.emplace();
    }

    // Waits for the cache's background database writers.
    void drain() {
        // The handles are collected first and joined after the walk, so nothing blocks inside the
        // cache's callback. The outcome of a write is dropped: a failed one does not fail the test
        // here.
        std::vector<TaskHandle<VoidResult>> handles;
        dir_cache().for_each_item([&](const std::string&, const CachedItem& item) {
            handles.insert(handles.end(), item.pending_writes.begin(), item.pending_writes.end());
        });
        for (const auto& handle : handles) (void)block_on(handle.join());
    }

    // The names the cache lists for a folder ("<none>" without a listing).
    std::vector<std::string> cached_names(const std::string& path) {
        auto listing = block_on(dir_cache().get_cached_subfiles(VPath(path), false, false));
        // A folder listed as empty gives an empty vector, so this marker keeps "never listed"
        // apart from "listed, nothing in it".
        if (!listing) return {"<none>"};
        std::vector<std::string> names;
        for (const auto& child : listing->children) names.push_back(child->get_name());
        return names;
    }

    // Gives null when the path is not found, so a test should check the result before using it.
    EntryPtr cached_entry(const std::string& path) {
        auto found = block_on(find_by_path_default(*fs, path));
        return found ? *found : nullptr;
    }

    std::size_t listing_calls() const {
        std::size_t n = 0;
        // rfind with position 0 can match only at the start, which makes it a prefix test; the
        // comparison adds 1 or 0. Nothing resets the count after seeding, so compare it with a
        // value taken earlier in the test.
        for (const auto& call : fake->calls()) n += call.rfind("get_subfiles ", 0) == 0;
        return n;
    }

    std::shared_ptr<VirtualFileSystem> fs;
    std::filesystem::path folder;
    SystemSettings saved;
    std::shared_ptr<FakeProvider> fake;
    // Both are optional so that seed() can create them once the fake exists and TearDown can end
    // them at a chosen point, not when the fixture is destroyed.
    std::optional<ScopedRegistration> registration;
    std::optional<ScopedChangeRecorder> recorder;
    std::string docs, a_txt, music;
};

}  // namespace cloudapi::testing
