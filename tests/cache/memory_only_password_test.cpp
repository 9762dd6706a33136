// A folder password the user asked to keep in memory only stays out of
// "fileproperties.db" whichever later change rewrites the folder's record,
// so after a restart the folder is locked again.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cache/file_properties.hpp"
#include "settings/kv_store.hpp"
#include "kit/runtime.hpp"

namespace cloudapi {

using cloudapi::cache::FileProperties;
using cloudapi::cache::decode_file_property;
using cloudapi::cache::get_effective_property_text;
using cloudapi::kit::VPath;
using cloudapi::kit::block_on;
using cloudapi::settings::KvStore;

namespace {

namespace fs = std::filesystem;

TEST(MemoryOnlyPassword, NoRewriteOfTheRecordTakesItToTheFile) {
    struct Case {
        const char* name;
        // What rewrites the record of "/safe"; the record then lives at `at`.
        std::function<void(FileProperties&)> rewrite;
        const char* at;
    };
    const Case cases[] = {
        {"listing lifetime", [](FileProperties& s) { block_on(s.set_dir_cache_time_secs(VPath("/safe"), 60)); },
         "/safe"},
        {"move", [](FileProperties& s) { block_on(s.move_file_property(VPath("/safe"), VPath("/moved"))); },
         "/moved"},
        {"lifetime, then move",
         [](FileProperties& s) {
             block_on(s.set_dir_cache_time_secs(VPath("/safe"), 60));
             block_on(s.move_file_property(VPath("/safe"), VPath("/moved")));
         },
         "/moved"},
    };
    const fs::path folder = fs::temp_directory_path() / ("memory-only-" + std::to_string(::getpid()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        const fs::path path = folder / "fileproperties.db";
        {
            FileProperties store(path);
            store.load_file_properties();
            block_on(store.set_dir_cache_time_secs(VPath("/safe"), 30));
            block_on(store.set_file_property(VPath("/safe"), "secret-pw", false));
            c.rewrite(store);
            // Still remembered while the process runs.
            EXPECT_EQ(get_effective_property_text(store, c.at), "secret-pw");
        }
        const KvStore file = KvStore::load_or_create(path);
        const auto value = file.get(c.at);
        ASSERT_TRUE(value.has_value());
        const auto record = decode_file_property(*value);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->password, std::nullopt);
        EXPECT_TRUE(record->dir_cache_time_secs.has_value());

        // A restart: the folder is locked, its lifetime kept.
        FileProperties restarted(path);
        restarted.load_file_properties();
        EXPECT_EQ(get_effective_property_text(restarted, c.at), std::nullopt);
        const auto reloaded = restarted.get_effective_file_property(VPath(c.at), false);
        ASSERT_TRUE(reloaded.has_value());
        EXPECT_TRUE(reloaded->dir_cache_time_secs.has_value());
    }
    fs::remove_all(folder);
}

// A folder unlocked permanently and later unlocked (or cleared) in memory
// only: the password saved first must leave the file, or a restart would
// unlock the folder with it.
TEST(MemoryOnlyPassword, ReplacesAnEarlierSavedPasswordInTheFile) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> lifetime;  // set before the first unlock
        std::optional<std::string> second;      // the memory-only password
    };
    const Case cases[] = {
        {"memory-only unlock", std::nullopt, "new-pw"},
        {"memory-only unlock keeps the lifetime", 45, "new-pw"},
        {"memory-only unlock with the same password", 45, "old-pw"},
        {"memory-only clear", 45, std::nullopt},
    };
    const fs::path folder = fs::temp_directory_path() / ("memory-only-saved-" + std::to_string(::getpid()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        const fs::path path = folder / "fileproperties.db";
        {
            FileProperties store(path);
            store.load_file_properties();
            if (c.lifetime) {
                block_on(store.set_dir_cache_time_secs(VPath("/safe"), *c.lifetime));
            }
            block_on(store.set_file_property(VPath("/safe"), "old-pw", true));
            block_on(store.set_file_property(VPath("/safe"), c.second, false));
            EXPECT_EQ(get_effective_property_text(store, "/safe"), c.second);

            const KvStore file = KvStore::load_or_create(path);
            const auto value = file.get("/safe");
            ASSERT_TRUE(value.has_value());
            const auto record = decode_file_property(*value);
            ASSERT_TRUE(record.has_value());
            EXPECT_EQ(record->password, std::nullopt);
            EXPECT_EQ(record->dir_cache_time_secs, c.lifetime);
        }
        FileProperties restarted(path);
        restarted.load_file_properties();
        EXPECT_EQ(get_effective_property_text(restarted, "/safe"), std::nullopt);
        const auto reloaded = restarted.get_effective_file_property(VPath("/safe"), false);
        ASSERT_TRUE(reloaded.has_value());
        EXPECT_EQ(reloaded->dir_cache_time_secs, c.lifetime);
    }
    fs::remove_all(folder);
}

// A memory-only unlock of a folder with nothing saved writes nothing.
TEST(MemoryOnlyPassword, LeavesAFolderWithoutASavedRecordOutOfTheFile) {
    const fs::path folder = fs::temp_directory_path() / ("memory-only-none-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path path = folder / "fileproperties.db";
    {
        FileProperties store(path);
        store.load_file_properties();
        block_on(store.set_dir_cache_time_secs(VPath("/other"), 30));
        block_on(store.set_file_property(VPath("/safe"), "pw", false));
    }
    const KvStore file = KvStore::load_or_create(path);
    EXPECT_FALSE(file.contains("/safe"));
    EXPECT_TRUE(file.contains("/other"));
    fs::remove_all(folder);
}

}  // namespace
}  // namespace cloudapi
