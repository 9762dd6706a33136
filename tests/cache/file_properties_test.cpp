#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <atomic>
#include <thread>

#include <sys/stat.h>

#include "cache/file_properties.hpp"
#include "settings/kv_store.hpp"
#include "storage/storage_test_support.hpp"
#include "support/text_files.hpp"
#include "kit/runtime.hpp"

namespace cloudapi {

using cloudapi::cache::FileProperties;
using cloudapi::cache::FileProperty;
using cloudapi::cache::decode_file_property;
using cloudapi::cache::encode_file_property;
using cloudapi::cache::get_effective_property_text;
using cloudapi::kit::VPath;
using cloudapi::kit::block_on;
using cloudapi::settings::KvStore;

namespace {

namespace fs = std::filesystem;

class FilePropertiesTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() /
                 ("fp-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
        path = folder / "fileproperties.db";
    }
    void TearDown() override { fs::remove_all(folder); }

    std::unique_ptr<FileProperties> reopen() {
        auto store = std::make_unique<FileProperties>(path);
        store->load_file_properties();
        return store;
    }

    fs::path folder;
    fs::path path;
};

TEST_F(FilePropertiesTest, RecordLayoutRoundTrips) {
    const std::vector<std::pair<FileProperty, std::string>> cases{
        {{}, std::string("\0\0\0", 3)},
        {{60, std::nullopt, std::nullopt},
         std::string("\x01\x3c\0\0\0\0\0\0\0\0\0", 11)},
        {{std::nullopt, 0x0102, "pw"},
         std::string("\0\x01\x02\x01\x01\x02\0\0\0\0\0\0\0pw", 15)},
    };
    for (const auto& [record, bytes] : cases) {
        EXPECT_EQ(encode_file_property(record), bytes);
        EXPECT_EQ(decode_file_property(bytes + "tail"), record);
    }
    for (const std::string& bad : {std::string(), std::string("\x02\0\0", 3),
                                  std::string("\x01\x3c", 2),
                                  std::string("\0\0\x01\x01\0\0\0\0\0\0\0\xff", 12)}) {
        EXPECT_EQ(decode_file_property(bad), std::nullopt);
    }
}

TEST_F(FilePropertiesTest, EffectiveLifetimeFollowsTheNearestRecordAsAWhole) {
    FileProperties store(path);
    block_on(store.set_dir_cache_time_secs(VPath("/a"), 60));
    block_on(store.set_file_property(VPath("/a/b"), "pw", false));
    struct Case {
        const char* path;
        std::uint64_t secs;
    };
    for (const Case& c : {Case{"/a", 60}, Case{"/a/x/y", 60}, Case{"/x", 40}, Case{"/a/b/c", 40},
                          Case{"/", 40}}) {
        EXPECT_EQ(store.get_effective_dir_cache_time_secs(VPath(c.path), 40), c.secs) << c.path;
    }
    EXPECT_EQ(store.get_effective_file_property(VPath("/a/b/c"), false), std::nullopt);
    EXPECT_EQ(get_effective_property_text(store, "/a/b"), "pw");
    EXPECT_EQ(get_effective_property_text(store, "/a/b/c"), std::nullopt);
}

TEST_F(FilePropertiesTest, PersistedPasswordsSurviveARestartOthersDoNot) {
    {
        FileProperties store(path);
        block_on(store.set_file_property(VPath("/kept"), "one", true));
        block_on(store.set_file_property(VPath("/memory"), "two", false));
        block_on(store.set_dir_cache_time_secs(VPath("/locked"), 5));
        block_on(store.set_file_property(VPath("/locked"), "three", true));
        block_on(store.set_file_property(VPath("/locked"), std::nullopt, true));
    }
    auto store = reopen();
    EXPECT_EQ(get_effective_property_text(*store, "/kept"), "one");
    EXPECT_EQ(get_effective_property_text(*store, "/memory"), std::nullopt);
    // Locking clears the password and keeps the record's lifetime.
    EXPECT_EQ(store->get_effective_file_property(VPath("/locked"), false),
              (FileProperty{5, std::nullopt, std::nullopt}));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FilePropertiesTest, MoveTakesOnlyTheExactRecord) {
    {
        FileProperties store(path);
        block_on(store.set_file_property(VPath("/a"), "pa", true));
        block_on(store.set_file_property(VPath("/a/c"), "pc", true));
        block_on(store.move_file_property(VPath("/a"), VPath("/b")));
        block_on(store.move_file_property(VPath("/none"), VPath("/z")));
    }
    auto store = reopen();
    EXPECT_EQ(get_effective_property_text(*store, "/a"), std::nullopt);
    EXPECT_EQ(get_effective_property_text(*store, "/b"), "pa");
    EXPECT_EQ(get_effective_property_text(*store, "/a/c"), "pc");
    EXPECT_EQ(get_effective_property_text(*store, "/z"), std::nullopt);
}

// Two callers changing different fields of one record at the same time:
// the file ends with both changes, never with one caller's older copy of
// the record written over the other's newer one.
TEST_F(FilePropertiesTest, InterleavedChangesOfOneRecordAllReachTheFile) {
    // On a memory file system, so that the many saves cost little; the
    // folder SetUp made goes, and TearDown removes this one.
    fs::remove_all(folder);
    folder = fs::path("/dev/shm") / folder.filename();
    fs::remove_all(folder);
    fs::create_directories(folder);
    path = folder / "fileproperties.db";
    FileProperties store(path);
    store.load_file_properties();
    const VPath record("/shared");
    for (int round = 0; round < 1000; ++round) {
        const std::string password = "pw-" + std::to_string(round);
        const auto secs = static_cast<std::uint64_t>(round + 1);
        std::atomic<int> ready{0};
        const auto together = [&] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
        };
        std::thread first([&] {
            together();
            block_on(store.set_file_property(record, password, true));
        });
        std::thread second([&] {
            together();
            block_on(store.set_dir_cache_time_secs(record, secs));
        });
        first.join();
        second.join();
        const auto saved = reopen()->get_effective_file_property(record, false);
        ASSERT_TRUE(saved);
        ASSERT_EQ(saved->password, password) << "round " << round;
        ASSERT_EQ(saved->dir_cache_time_secs, secs) << "round " << round;
    }
}

TEST_F(FilePropertiesTest, UndecodableValuesAreSkippedAtLoad) {
    KvStore kv = KvStore::load_or_create(path);
    kv.set("/good", encode_file_property({std::nullopt, std::nullopt, "pw"}));
    kv.set("/bad", std::string("\x07", 1));
    ASSERT_TRUE(kv.dump());
    auto store = reopen();
    EXPECT_EQ(get_effective_property_text(*store, "/good"), "pw");
    EXPECT_EQ(store->get_effective_file_property(VPath("/bad"), false), std::nullopt);
}

TEST_F(FilePropertiesTest, ExistingReadableFileBecomesOwnerOnly) {
    KvStore kv = KvStore::load_or_create(path);
    ASSERT_TRUE(kv.dump());
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    FileProperties store(path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FilePropertiesTest, FailedSaveIsLoggedAsAnError) {
    testing::enable_file_logging();
    FileProperties store(path);
    fs::create_directories(path / "in-the-way");
    block_on(store.set_file_property(VPath("/a"), "pw", true));
    EXPECT_EQ(get_effective_property_text(store, "/a"), "pw") << "memory keeps the change";
    const std::string log = testing::logged_text();
    EXPECT_NE(log.find("saving " + path.string() + " failed"), std::string::npos);
    EXPECT_EQ(log.find("\"pw\""), std::string::npos);
}

}  // namespace
}  // namespace cloudapi
