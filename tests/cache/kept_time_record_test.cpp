// The kept-time record of files in the file-properties store: its stored
// form beside the older fields, a restart, and that it follows a rename of
// the file or of a folder above it without standing for folders' settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "cache/file_properties.hpp"
#include "kit/runtime.hpp"

namespace cloudapi {
namespace {

namespace fs = std::filesystem;
using cache::FileProperties;
using cache::FileProperty;
using cache::KeptTime;
using cache::decode_file_property;
using cache::encode_file_property;
using kit::VPath;
using kit::block_on;

class KeptTimeRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("kt-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        path_ = folder_ / "fileproperties.db";
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::unique_ptr<FileProperties> reopen() {
        auto store = std::make_unique<FileProperties>(path_);
        store->load_file_properties();
        return store;
    }

    fs::path folder_;
    fs::path path_;
};

const KeptTime kKept{0x0102030405060708, 1700000000, 65537};

TEST_F(KeptTimeRecordTest, FollowsThePlainNameOrItsAbsentTag) {
    const std::string numbers("\x08\x07\x06\x05\x04\x03\x02\x01"
                              "\x00\xf1\x53\x65\0\0\0\0"
                              "\x01\0\x01\0\0\0\0\0",
                              24);
    FileProperty alone;
    alone.kept_time = kKept;
    EXPECT_EQ(encode_file_property(alone), std::string("\0\0\0\0\x01", 5) + numbers);
    FileProperty beside;
    beside.plain_name = "vault";
    beside.kept_time = kKept;
    EXPECT_EQ(encode_file_property(beside),
              std::string("\0\0\0\x01\x05\0\0\0\0\0\0\0vault\x01", 18) + numbers);
    for (const FileProperty& record : {alone, beside}) {
        EXPECT_EQ(decode_file_property(encode_file_property(record)), record);
    }
    // Cut short, it is left out and the rest of the record stays.
    FileProperty cut = beside;
    cut.kept_time.reset();
    const std::string short_bytes = encode_file_property(beside).substr(0, 30);
    EXPECT_EQ(decode_file_property(short_bytes), cut);
}

TEST_F(KeptTimeRecordTest, OutlivesARestartAndIsDroppedWithoutTouchingTheRest) {
    {
        FileProperties store(path_);
        block_on(store.set_kept_time(VPath("/dav/a.txt"), kKept));
        block_on(store.set_dir_cache_time_secs(VPath("/dav/b.txt"), 30));
        block_on(store.set_kept_time(VPath("/dav/b.txt"), kKept));
    }
    auto store = reopen();
    EXPECT_EQ(store->kept_time(VPath("/dav/a.txt")), kKept);
    block_on(store->drop_kept_time(VPath("/dav/a.txt")));
    block_on(store->drop_kept_time(VPath("/dav/b.txt")));
    block_on(store->drop_kept_time(VPath("/dav/none.txt")));
    store = reopen();
    EXPECT_EQ(store->kept_time(VPath("/dav/a.txt")), std::nullopt);
    EXPECT_EQ(store->get_effective_file_property(VPath("/dav/a.txt"), false), std::nullopt);
    EXPECT_EQ(store->get_effective_file_property(VPath("/dav/b.txt"), false),
              (FileProperty{30, std::nullopt, std::nullopt}));
}

TEST_F(KeptTimeRecordTest, FollowsARenameOfTheFileOrOfAFolderAbove) {
    {
        FileProperties store(path_);
        block_on(store.set_kept_time(VPath("/dav/d/one.txt"), kKept));
        block_on(store.set_kept_time(VPath("/dav/d/sub/two.txt"), KeptTime{5, 6, 7}));
        block_on(store.set_kept_time(VPath("/dav/taken.txt"), KeptTime{8, 9, 10}));
        block_on(store.move_kept_times(VPath("/dav/d"), VPath("/dav/e")));
        // A file moved over one that had a kept time: the moved one's holds.
        block_on(store.move_kept_times(VPath("/dav/e/one.txt"), VPath("/dav/taken.txt")));
        block_on(store.move_kept_times(VPath("/dav/none"), VPath("/dav/e/sub/two.txt")));
    }
    auto store = reopen();
    EXPECT_EQ(store->kept_time(VPath("/dav/d/one.txt")), std::nullopt);
    EXPECT_EQ(store->kept_time(VPath("/dav/d/sub/two.txt")), std::nullopt);
    EXPECT_EQ(store->kept_time(VPath("/dav/e/one.txt")), std::nullopt);
    EXPECT_EQ(store->kept_time(VPath("/dav/taken.txt")), kKept);
    // A move from where nothing was kept leaves nothing at its target.
    EXPECT_EQ(store->kept_time(VPath("/dav/e/sub/two.txt")), std::nullopt);
}

TEST_F(KeptTimeRecordTest, AListingDropsTheKeptTimesOfFilesItNoLongerHolds) {
    FileProperties store(path_);
    block_on(store.set_kept_time(VPath("/dav/d/listed.txt"), kKept));
    block_on(store.set_kept_time(VPath("/dav/d/gone.txt"), kKept));
    block_on(store.set_file_property(VPath("/dav/d/vault"), "pw", true));
    block_on(store.set_kept_time(VPath("/dav/d/sub/below.txt"), kKept));
    block_on(store.drop_kept_times_of_unlisted(VPath("/dav/d"), {"listed.txt"}));
    block_on(store.drop_kept_times_of_unlisted(VPath("/dav/never-listed"), {}));
    auto reopened = reopen();
    EXPECT_EQ(reopened->kept_time(VPath("/dav/d/listed.txt")), kKept);
    EXPECT_EQ(reopened->kept_time(VPath("/dav/d/gone.txt")), std::nullopt);
    // Other records of the folder's children, and files further below, stay.
    EXPECT_EQ(cache::get_effective_property_text(*reopened, "/dav/d/vault"), "pw");
    EXPECT_EQ(reopened->kept_time(VPath("/dav/d/sub/below.txt")), kKept);
}

TEST_F(KeptTimeRecordTest, AFilesKeptTimeSaysNothingOfTheFoldersAbove) {
    FileProperties store(path_);
    block_on(store.set_dir_cache_time_secs(VPath("/dav"), 60));
    block_on(store.set_kept_time(VPath("/dav/f.txt"), kKept));
    EXPECT_EQ(store.get_effective_dir_cache_time_secs(VPath("/dav/f.txt"), 40), 60u);
    EXPECT_EQ(store.get_effective_file_property(VPath("/dav/f.txt"), true),
              (FileProperty{60, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace cloudapi
