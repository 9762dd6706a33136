// The virtual file system with two accounts: a FakeProvider account at
// /fake and a local-folder account at /local over a fresh folder of the
// test's data folder. A recording listener receives the change events.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storages/apilocalfile.hpp"
#include "cache/dir_cache/dir_cache.hpp"
#include "vfs/change_events.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "vfs/fs/create.hpp"
#include "vfs/fs/delete.hpp"
#include "vfs/fs_listing.hpp"
#include "storage/storage_test_support.hpp"
#include "support/fake_provider.hpp"
#include "support/recording_change_listener.hpp"
#include "kit/async_mutex.hpp"
#include "kit/runtime.hpp"
#include "kit/vpath.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::testing {

using cloudapi::kit::Task;
using cloudapi::kit::VPath;
using cloudapi::kit::block_on;
using cloudapi::vfs::ChangeEvent;
using cloudapi::vfs::VirtualFileSystem;
using cloudapi::vfs::find_by_path_default;
using cloudapi::vfs::get_file_system;
using cloudapi::vfs::get_subfiles;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::fs::create_dir_with_api;
using cloudapi::vfs::fs::remove_api_entry;

// Gives each test the process-wide file system with two accounts mounted, and lets plain test code
// call its coroutines. run() blocks the caller until a task has its result, and the other helpers
// use it to look up, list and mount. SetUp clears what is cached for the two paths, registers and
// mounts each account, and creates the recorder last. TearDown removes the mounts and prunes the
// path index again, because that state outlives the test.
template <class T>
T run(Task<T> task) {
    return block_on(std::move(task));
}

// GoogleTest builds a new fixture object for each test, so the members start empty. The file
// system behind fs is not new, which is why cleaning goes by path.
class VfsTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs = get_file_system();
        // The cache and the path index are the process's: what an earlier
        // test's background work put under these paths after its tear-down
        // must not stand for this test's accounts.
        for (const char* path : {"/fake", "/local"}) {
            // Cached listings and the path index are separate stores, so clearing one would still
            // leave old entries in the other.
            fs->dir_cache.remove_cached_listings_under(VPath(path));
            fs->entries_by_path.remove_below(VPath(path));
        }
        fake = std::make_shared<FakeProvider>();
        fake_registration.emplace(fake, "/fake");
        auto mounted = run(create_dir_with_api(*fs, "/fake", fake));
        // A failed ASSERT returns from SetUp. GoogleTest then skips the test body but still calls
        // TearDown, which can therefore run with base and recorder unset.
        ASSERT_TRUE(mounted) << mounted.error().display();

        base =
            std::filesystem::path(std::getenv("TAVRIN_HOME")) /
            (std::string("vfs-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The folder name depends only on the test's name, so an earlier run may have left files
        // in it.
        std::filesystem::remove_all(base);
        local_root = base / "local";
        std::filesystem::create_directories(local_root);
        local = std::make_shared<storages::LocalFsAPI>(local_root.string());
        local_registration.emplace(local, "/local");
        auto local_mounted = run(create_dir_with_api(*fs, "/local", local));
        ASSERT_TRUE(local_mounted) << local_mounted.error().display();
        // Must be filled before a test calls events_when() or saw(), which dereference it without
        // a check.
        recorder.emplace();
    }

    void TearDown() override {
        // Extra mounts leave the root before their registrations are cleared below.
        for (const std::string& name : other_mounts) {
            run(remove_api_entry(*fs, "/", name));
            fs->entries_by_path.remove_below(VPath("/" + name));
        }
        other_registrations.clear();
        recorder.reset();
        run(remove_api_entry(*fs, "/", "fake"));
        run(remove_api_entry(*fs, "/", "local"));
        fs->entries_by_path.remove_below(VPath("/fake"));
        fs->entries_by_path.remove_below(VPath("/local"));
        std::filesystem::remove_all(base);
    }

    // Another fake account, mounted at "/<name>" until the test's end.
    std::shared_ptr<FakeProvider> mount_fake(const std::string& name, FakeProvider::Options options) {
        auto account = std::make_shared<FakeProvider>(std::move(options));
        other_registrations.emplace_back(account, "/" + name);
        // Noted before the mount is tried, so TearDown removes the name even when the mount fails
        // halfway.
        other_mounts.push_back(name);
        auto mounted = run(create_dir_with_api(*fs, "/" + name, account));
        // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. The
        // account is returned even when the mount failed.
        EXPECT_TRUE(mounted) << mounted.error().display();
        return account;
    }

    // Waits (at most 10 s) until `count` tasks wait for the lock.
    static bool waiting(const cloudapi::kit::AsyncMutex& lock, std::size_t count) {
        for (int i = 0; i < 1000 && lock.waiters() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Read once more after the loop, so a count reached during the last sleep still passes.
        // More waiters than asked for pass too.
        return lock.waiters() >= count;
    }

    // A failed lookup is recorded as a test failure and gives nullptr, so a caller that goes on
    // must check before it dereferences.
    EntryPtr find(const std::string& path) {
        auto found = run(find_by_path_default(*fs, path));
        EXPECT_TRUE(found) << path << ": " << (found ? "" : found.error().display());
        return found ? *found : nullptr;
    }

    // Names come in the order of the listing. A failed listing also returns an empty vector, and
    // only the recorded failure tells it from an empty folder.
    std::vector<std::string> names_in(const std::string& path, bool refresh = true) {
        auto listed = run(get_subfiles(*fs, std::nullopt, path, refresh, false, false));
        EXPECT_TRUE(listed) << path << ": " << (listed ? "" : listed.error().display());
        std::vector<std::string> names;
        if (listed) {
            for (const auto& child : *listed) names.push_back(child->get_name());
        }
        return names;
    }

    // Calls of one operation that the fake account received.
    std::size_t fake_calls(const std::string& operation) const {
        std::size_t n = 0;
        for (const auto& call : fake->calls()) {
            // A match at position 0 is a prefix test. The added space ends the operation name, so
            // "list" counts "list /a" but not "list_all /a".
            if (call.rfind(operation + " ", 0) == 0) ++n;
        }
        return n;
    }

    // Waits (at most 5 s) until the recorder holds `count` events.
    std::vector<ChangeEvent> events_when(std::size_t count) {
        for (int i = 0; i < 500 && (*recorder)->events().size() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Returns what is there even after a timeout, so the result may hold fewer events than
        // asked for, or more. The test has to check the size.
        return (*recorder)->events();
    }

    // Waits (at most 5 s) until the recorder has received `event`.
    bool saw(const ChangeEvent& event) {
        for (int i = 0; i < 500; ++i) {
            // Works on a snapshot taken anew in each round, since events can arrive while it is
            // searched.
            const auto events = (*recorder)->events();
            if (std::find(events.begin(), events.end(), event) != events.end()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static void write_file(const std::filesystem::path& path, const std::string& content) {
        std::filesystem::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement, so the content is written out
        // before the function returns.
        std::ofstream(path, std::ios::binary) << content;
    }
    static std::string read_file(const std::filesystem::path& path) {
        // A file that cannot be opened reads as an empty string, with no failure recorded.
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::shared_ptr<VirtualFileSystem> fs;
    std::shared_ptr<FakeProvider> fake;
    // TearDown does not reset this, so the registration lasts until the fixture object is
    // destroyed, after the mount is gone.
    std::optional<ScopedRegistration> fake_registration;
    std::filesystem::path base;
    std::filesystem::path local_root;
    std::shared_ptr<storages::LocalFsAPI> local;
    std::optional<ScopedRegistration> local_registration;
    std::optional<ScopedChangeRecorder> recorder;
    // A list constructs each registration in place and does not move it when more are added.
    std::list<ScopedRegistration> other_registrations;
    // Names without the leading slash, which TearDown adds where it needs a path.
    std::vector<std::string> other_mounts;
};

}  // namespace cloudapi::testing
