#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "settings/kv_store.hpp"
#include "support/text_files.hpp"
#include "kit/runtime.hpp"

namespace cloudapi {

using cloudapi::kit::ErrorKind;
using cloudapi::kit::block_on;
using cloudapi::settings::KvStore;

namespace {

namespace fs = std::filesystem;
using cloudapi::testing::read_file;
using cloudapi::testing::write_file;

class KvStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() /
                 ("kv-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
        path = folder / "store.db";
    }
    void TearDown() override { fs::remove_all(folder); }

    // The files beside the store other than the store itself.
    std::vector<std::string> set_aside() const {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(folder)) {
            if (item.path() != path) names.push_back(item.path().filename().string());
        }
        return names;
    }

    fs::path folder;
    fs::path path;
};

std::string u64(std::uint64_t v) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
}

TEST_F(KvStoreTest, RoundTripsBothMapsThroughTheFile) {
    KvStore::Map map{{"a", std::string("\0\x01", 2)}, {"ключ", ""}};
    KvStore::ListMap lists{{"l", {"x", "yz"}}};
    write_file(path, KvStore::encode(map, lists));
    KvStore store = KvStore::load_or_create(path);
    EXPECT_EQ(store.get("a"), std::string("\0\x01", 2));
    EXPECT_EQ(store.get("ключ"), "");
    EXPECT_EQ(store.size(), 2u);
    // `set` of a list key drops the list; the saved image holds the rest.
    store.set("l", "v");
    ASSERT_TRUE(store.dump());
    auto decoded = KvStore::decode(read_file(path));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->first.at("l"), "v");
    EXPECT_TRUE(decoded->second.empty());
}

TEST_F(KvStoreTest, LayoutIsLittleEndianLengthsWithoutHeader) {
    EXPECT_EQ(KvStore::encode({}, {}), std::string(16, '\0'));
    EXPECT_EQ(KvStore::encode({{"k", "vv"}}, {}),
              u64(1) + u64(1) + "k" + u64(2) + "vv" + u64(0));
    EXPECT_EQ(KvStore::encode({}, {{"k", {"a"}}}), u64(0) + u64(1) + u64(1) + "k" + u64(1) + u64(1) + "a");
}

TEST_F(KvStoreTest, DecodingAcceptsTrailingBytesAndRejectsDamage) {
    struct Case {
        std::string name;
        std::string bytes;
        bool ok;
    };
    const std::vector<Case> cases{
        {"empty store", std::string(16, '\0'), true},
        {"trailing bytes", std::string(16, '\0') + "junk", true},
        {"15 bytes", std::string(15, '\0'), false},
        {"key longer than file", u64(1) + u64(100) + "k", false},
        {"key not utf-8", u64(1) + u64(1) + "\xff" + u64(0) + u64(0), false},
        {"huge count", u64(~0ull) + u64(0), false},
        {"list item cut", u64(0) + u64(1) + u64(1) + "k" + u64(2) + u64(5) + "ab", false},
    };
    for (const auto& c : cases) {
        auto decoded = KvStore::decode(c.bytes);
        EXPECT_EQ(decoded.has_value(), c.ok) << c.name;
        if (!c.ok && !decoded) {
            EXPECT_EQ(decoded.error().kind(), ErrorKind::KeyValueStoreError) << c.name;
            EXPECT_NE(decoded.error().display().find("Cannot deserialize DB"), std::string::npos);
        }
    }
}

TEST_F(KvStoreTest, MissingFileGivesAnEmptyStoreAndNoFile) {
    KvStore store = KvStore::load_or_create(path);
    EXPECT_EQ(store.size(), 0u);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(store.remove("absent"));
}

TEST_F(KvStoreTest, DamagedFileIsSetAsideNotSilentlyEmptied) {
    write_file(path, std::string(15, '\0'));
    KvStore store = KvStore::load_or_create(path);
    EXPECT_EQ(store.size(), 0u);
    EXPECT_FALSE(fs::exists(path));
    const auto aside = set_aside();
    ASSERT_EQ(aside.size(), 1u);
    // "<name>." and 21 digits of local time with nanoseconds.
    EXPECT_EQ(aside.front().size(), std::string("store.db.").size() + 21);
    EXPECT_EQ(read_file(folder / aside.front()), std::string(15, '\0'));
}

TEST_F(KvStoreTest, ChangesReachTheFileOnlyOnSave) {
    KvStore store = KvStore::load_or_create(path);
    store.set("k", "1");
    ASSERT_TRUE(store.dump());
    store.set("k", "2");
    EXPECT_TRUE(store.remove("k") && !store.contains("k"));
    store.set("j", "3");
    EXPECT_EQ(KvStore::load_or_create(path).get("k"), "1");
    ASSERT_TRUE(block_on(store.save()));
    KvStore reread = KvStore::load_or_create(path);
    EXPECT_EQ(reread.get("k"), std::nullopt);
    EXPECT_EQ(reread.get("j"), "3");
    EXPECT_TRUE(set_aside().empty()) << "no temporary file stays behind";
}

TEST_F(KvStoreTest, SecretStoreIsWrittenOwnerOnly) {
    KvStore store = KvStore::load_or_create(path);
    store.set("pw", "secret");
    ASSERT_TRUE(store.dump());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KvStoreTest, FailedSaveKeepsMemoryAndLeavesNoTemporaryFile) {
    KvStore store = KvStore::load_or_create(path);
    store.set("k", "1");
    fs::create_directories(path / "in-the-way");
    auto saved = store.dump();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), ErrorKind::KeyValueStoreError);
    EXPECT_EQ(store.get("k"), "1");
    EXPECT_TRUE(set_aside().empty());
    // Once the way is clear the same changes are saved.
    fs::remove_all(path);
    ASSERT_TRUE(store.dump());
    EXPECT_EQ(KvStore::load_or_create(path).get("k"), "1");
}

}  // namespace
}  // namespace cloudapi
