// The plain-name record of encrypted folders in the file-properties store:
// its stored form, and that it outlives the password it sits beside.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "cache/file_properties.hpp"
#include "kit/runtime.hpp"

namespace cloudapi {
namespace {

namespace fs = std::filesystem;
using cache::FileProperties;
using cache::FileProperty;
using cache::decode_file_property;
using cache::encode_file_property;
using cache::get_effective_property_text;
using kit::VPath;
using kit::block_on;

using Names = std::vector<std::string>;

// Every test works on a real store file in its own temporary folder. Changes are made through one
// store, which goes out of scope, and reopen() then reads the file with a new one, so the later
// checks see only what was saved.
class PlainNameRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep tests that run at the same time out of each
        // other's folder.
        folder_ = fs::temp_directory_path() /
                  ("pn-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        path_ = folder_ / "fileproperties.db";
    }
    void TearDown() override { fs::remove_all(folder_); }

    // The new store shares nothing with the earlier one but the path, so it stands for the program
    // after a restart.
    std::unique_ptr<FileProperties> reopen() {
        auto store = std::make_unique<FileProperties>(path_);
        store->load_file_properties();
        return store;
    }

    fs::path folder_;
    fs::path path_;
};

TEST_F(PlainNameRecordTest, FollowsThePasswordOnlyWhenThereIsOne) {
    FileProperty record;
    record.password = "pw";
    record.plain_name = "vault";
    const std::string bytes = encode_file_property(record);
    // The length 27 is given because the bytes contain zeros, at which a plain C string would end.
    // The record without a plain name takes 13 bytes, and "vault" with what precedes it adds 14.
    EXPECT_EQ(bytes, std::string("\0\0\x01\x02\0\0\0\0\0\0\0pw\x01\x05\0\0\0\0\0\0\0vault", 27));
    EXPECT_EQ(decode_file_property(bytes), record);
    // A record of the older form, or one followed by other bytes, has none.
    record.plain_name.reset();
    EXPECT_EQ(encode_file_property(record), std::string("\0\0\x01\x02\0\0\0\0\0\0\0pw", 13));
    EXPECT_EQ(decode_file_property(encode_file_property(record) + "tail"), record);
    // The announced length, 9, exceeds the two bytes left. The name is then dropped and the rest
    // of the record still decodes, instead of the whole being refused.
    EXPECT_EQ(decode_file_property(std::string("\0\0\0\x01\x09\0\0\0\0\0\0\0ab", 14)), FileProperty{});
}

TEST_F(PlainNameRecordTest, OutlivesAMemoryOnlyPasswordALockAndARestart) {
    {
        FileProperties store(path_);
        block_on(store.set_file_property(VPath("/acct/S1.tvcrypto"), "pw", false));
        // This writes the record of a folder whose password is memory-only, so the name must reach
        // the file without the password.
        block_on(store.set_plain_name(VPath("/acct/S1.tvcrypto"), "vault"));
        block_on(store.set_plain_name(VPath("/acct/S2.tvcrypto"), "other"));
        // The same plain name under another parent, which a lookup in "/acct" must not return.
        block_on(store.set_plain_name(VPath("/elsewhere/S3.tvcrypto"), "vault"));
        block_on(store.set_file_property(VPath("/acct/S2.tvcrypto"), "pw2", true));
        // Clearing the saved password must leave the plain name in the record; the lookup of
        // "other" after reopening depends on it.
        block_on(store.set_file_property(VPath("/acct/S2.tvcrypto"), std::nullopt, true));
        EXPECT_EQ(store.stored_names_of(VPath("/acct"), "vault"), Names{"S1.tvcrypto"});
    }
    auto store = reopen();
    EXPECT_EQ(get_effective_property_text(*store, "/acct/S1.tvcrypto"), std::nullopt);
    EXPECT_EQ(store->stored_names_of(VPath("/acct"), "vault"), Names{"S1.tvcrypto"});
    EXPECT_EQ(store->stored_names_of(VPath("/acct"), "other"), Names{"S2.tvcrypto"});
    EXPECT_EQ(store->stored_names_of(VPath("/acct"), "none"), Names{});
    // A folder the store knows nothing about gives an empty list, just like an unknown name.
    EXPECT_EQ(store->stored_names_of(VPath("/missing"), "vault"), Names{});
}

TEST_F(PlainNameRecordTest, ARenameCarriesItAndRenamesOnlyAKnownFolder) {
    {
        FileProperties store(path_);
        block_on(store.set_plain_name(VPath("/acct/old.tvcrypto"), "vault"));
        block_on(store.move_file_property(VPath("/acct/old.tvcrypto"), VPath("/acct/new.tvcrypto")));
        // The record now lives under the new path, so this only takes effect if the move carried
        // the plain name along.
        block_on(store.rename_plain_name(VPath("/acct/new.tvcrypto"), "renamed"));
        // This path has no record, and renaming must not create one; the last two checks confirm
        // it after reopening.
        block_on(store.rename_plain_name(VPath("/acct/inner.tvcrypto"), "file"));
    }
    auto store = reopen();
    EXPECT_EQ(store->stored_names_of(VPath("/acct"), "vault"), Names{});
    EXPECT_EQ(store->stored_names_of(VPath("/acct"), "renamed"), Names{"new.tvcrypto"});
    EXPECT_EQ(store->stored_names_of(VPath("/acct"), "file"), Names{});
    EXPECT_EQ(store->get_effective_file_property(VPath("/acct/inner.tvcrypto"), false), std::nullopt);
}

}  // namespace
}  // namespace cloudapi
