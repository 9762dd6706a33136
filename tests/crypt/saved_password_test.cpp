// Saved folder passwords: sealed under the installation's key in the
// properties file, never in the clear, and read back after a restart.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "crypt/saved_password.hpp"
#include "cache/file_properties.hpp"
#include "kit/runtime.hpp"

namespace cloudapi {

using cloudapi::cache::FileProperties;
using cloudapi::cache::get_effective_property_text;
using cloudapi::kit::VPath;
using cloudapi::kit::block_on;

namespace {

// Binary mode keeps the bytes exactly as stored, so a search of the result sees what is really on
// disk.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SavedPassword, SealsOpensAndRefusesTampering) {
    auto sealed = crypt::seal_saved_password("hunter2 – pässword");
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(sealed->starts_with("tvsealed1:"));
    // The sealed text must not carry even a part of the password, so the search is for its plain
    // ASCII beginning.
    EXPECT_EQ(sealed->find("hunter2"), std::string::npos);
    EXPECT_EQ(crypt::open_saved_password(*sealed), std::string("hunter2 – pässword"));
    // A fresh nonce each time.
    EXPECT_NE(crypt::seal_saved_password("hunter2 – pässword"), sealed);

    std::string tampered = *sealed;
    // Base64 padding takes at most the last two characters, so the third from the end is a data
    // character. It becomes 'A', or 'B' if it was 'A' already, so the text differs from the sealed
    // one in every run.
    tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
    EXPECT_EQ(crypt::open_saved_password(tampered), std::nullopt);
    // Both inputs carry the prefix, one with a very short body and one with a space, which base64
    // does not have. They must yield nothing, not fall back to being taken as an old clear
    // password.
    EXPECT_EQ(crypt::open_saved_password("tvsealed1:AAAA"), std::nullopt);
    EXPECT_EQ(crypt::open_saved_password("tvsealed1:not base64"), std::nullopt);
    // Records written before sealing are the password itself.
    EXPECT_EQ(crypt::open_saved_password("old clear password"), std::string("old clear password"));
}

TEST(SavedPassword, PropertiesFileNeverHoldsTheClearPassword) {
    // TAVRIN_HOME must be set before this runs, since a path cannot be built from the null that
    // getenv returns otherwise. The folder is emptied first so that no file of an earlier run is
    // read.
    const auto folder = std::filesystem::path(std::getenv("TAVRIN_HOME")) / "saved-password";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const auto path = folder / "fileproperties.db";
    {
        // This store lives only inside the block. It is gone before the file is read and before a
        // second store loads it, which stands in for a restart.
        FileProperties store(path);
        store.load_file_properties();
        block_on(store.set_file_property(VPath("/dav/vault.tvcrypto"), "clear-text-secret-42", true));
        // The last argument decides whether the value outlives the store: with false it is neither
        // found in the file nor read back below.
        block_on(store.set_file_property(VPath("/dav/other.tvcrypto"), "memory-only-secret", false));
        block_on(store.set_dir_cache_time_secs(VPath("/dav"), 60));
        EXPECT_EQ(get_effective_property_text(store, "/dav/vault.tvcrypto"), "clear-text-secret-42");
    }
    const std::string on_disk = file_text(path);
    // Without this check the two searches below would also pass on an empty or absent file.
    EXPECT_FALSE(on_disk.empty());
    EXPECT_EQ(on_disk.find("clear-text-secret-42"), std::string::npos);
    EXPECT_EQ(on_disk.find("memory-only-secret"), std::string::npos);
    FileProperties again(path);
    again.load_file_properties();
    EXPECT_EQ(get_effective_property_text(again, "/dav/vault.tvcrypto"), "clear-text-secret-42");
    EXPECT_EQ(get_effective_property_text(again, "/dav/other.tvcrypto"), std::nullopt);
}

}  // namespace
}  // namespace cloudapi
