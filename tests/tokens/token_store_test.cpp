// The token store against real files in a fresh folder: what it reads from
// and writes to "token.db" and "device_token.txt", and which tokens it
// accepts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "settings/kv_store.hpp"
#include "support/text_files.hpp"
#include "grpc_server/access/token_store.hpp"
#include "kit/filetime.hpp"

namespace {

namespace fs = std::filesystem;
using cloudapi::kit::FileTime;
using cloudapi::settings::KvStore;
using cloudapi::grpc_server::access::TokenStore;
using cloudapi::testing::read_file;
using cloudapi::testing::write_file;

// Expiries are counted in file time ticks of 100 ns, so a day is 86,400 seconds times the ticks in
// a second.
constexpr FileTime kTicksPerDay = 86'400ULL * cloudapi::kit::kFileTimeTicksPerSecond;

// Removes what an earlier run left, since an old "token.db" or device token would be loaded by the
// store. TAVRIN_HOME must be set.
fs::path fresh_folder(const std::string& name) {
    fs::path dir = fs::path(std::getenv("TAVRIN_HOME")) / "tokens" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// A missing file gives 0, which fails a comparison with 0600. The mask 07777 keeps the set-id and
// sticky bits as well, so a stray one of those also shows up.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return 0;
    }
    return st.st_mode & 07777;
}

// Decodes the file itself instead of asking a store, so tests see what is on disk. A file that
// does not decode fails the test and gives an empty map.
KvStore::Map stored_tokens(const fs::path& dir) {
    auto decoded = KvStore::decode(read_file(dir / "token.db"));
    EXPECT_TRUE(decoded.has_value());
    return decoded ? decoded->first : KvStore::Map{};
}

// A "token.db" value as earlier versions wrote it: seconds, then
// nanoseconds, both little-endian.
std::string raw_expiry(std::uint64_t seconds, std::uint32_t nanos, std::string extra = {}) {
    std::string value;
    // The lowest byte goes first: 258 seconds become the bytes 2, 1 and six zeros. The nanoseconds
    // follow in four bytes, which makes 12 before `extra`.
    for (int i = 0; i < 8; ++i) value.push_back(static_cast<char>((seconds >> (8 * i)) & 0xFF));
    for (int i = 0; i < 4; ++i) value.push_back(static_cast<char>((nanos >> (8 * i)) & 0xFF));
    return value + extra;
}

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(cloudapi::kit::filetime_to_unix_seconds(cloudapi::kit::filetime_now()));
}

TEST(TokenStore, FirstUseMakesAPrivateDeviceTokenAndNoIssuedOnes) {
    const fs::path dir = fresh_folder("first-use");
    TokenStore store(dir);

    const std::string written = read_file(dir / "device_token.txt");
    EXPECT_EQ(written, store.device_token());
    // The fixed 4 is the UUID version, and the digit from 8 to b marks its variant.
    const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(written, uuid_v4)) << written;
    EXPECT_EQ(mode_of(dir / "device_token.txt"), 0600u);
    EXPECT_TRUE(store.is_valid(written));
    EXPECT_FALSE(store.is_valid(written + "\n"));
    // The text form has 36 characters, so this is the right token with its last one missing. A
    // comparison that stops at the shorter length would accept it.
    EXPECT_FALSE(store.is_valid(written.substr(0, 35)));
    EXPECT_FALSE(store.is_valid(""));

    // A second store over the same folder keeps the token.
    TokenStore again(dir);
    EXPECT_EQ(again.device_token(), written);
}

// The whole content of "device_token.txt" is the token: nothing trimmed.
TEST(TokenStore, DeviceTokenIsTheWholeFile) {
    struct Case {
        std::string content;
        std::vector<std::string> accepted;
        std::vector<std::string> refused;
    };
    const std::vector<Case> cases = {
        {"abc", {"abc"}, {"abc\n", "ab", "ABC", ""}},
        {"abc\n", {"abc\n"}, {"abc", ""}},
        {" padded ", {" padded "}, {"padded"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets a folder of its own, because a store keeps the device token it finds.
        const fs::path dir = fresh_folder("device-" + std::to_string(n++));
        write_file(dir / "device_token.txt", c.content);
        // Opens the file to other users first, so the 0600 checked below can only come from the
        // store tightening it.
        fs::permissions(dir / "device_token.txt", fs::perms(0644));
        TokenStore store(dir);
        EXPECT_EQ(store.device_token(), c.content);
        EXPECT_EQ(read_file(dir / "device_token.txt"), c.content) << "the store rewrote the file";
        EXPECT_EQ(mode_of(dir / "device_token.txt"), 0600u) << "content " << c.content;
        for (const auto& token : c.accepted) EXPECT_TRUE(store.is_valid(token)) << "'" << token << "'";
        for (const auto& token : c.refused) EXPECT_FALSE(store.is_valid(token)) << "'" << token << "'";
    }
}

// An empty file could never be used and would lock every client out for
// good: it counts as missing, and a new token is written to it.
TEST(TokenStore, AnEmptyDeviceTokenFileGetsANewToken) {
    const fs::path dir = fresh_folder("device-empty");
    write_file(dir / "device_token.txt", "");
    TokenStore store(dir);
    const std::string token = store.device_token();
    EXPECT_FALSE(token.empty());
    EXPECT_EQ(read_file(dir / "device_token.txt"), token);
    EXPECT_EQ(mode_of(dir / "device_token.txt"), 0600u);
    EXPECT_TRUE(store.is_valid(token));
    EXPECT_FALSE(store.is_valid(""));
    // The second store has to read the new token from the file; making another one would lock out
    // clients that already hold the first.
    TokenStore again(dir);
    EXPECT_EQ(again.device_token(), token);
}

TEST(TokenStore, IssuedTokensReachAPrivateFileAndSurviveARestart) {
    const fs::path dir = fresh_folder("issue");
    TokenStore store(dir);
    // Both tokens are issued for the same moment, so they can differ only by something other than
    // the time. A fixed value also allows an exact check of the expiry.
    const FileTime now = cloudapi::kit::filetime_now();
    const auto first = store.issue_token(now);
    const auto second = store.issue_token(now);

    EXPECT_NE(first.token, second.token);
    EXPECT_NE(first.token, store.device_token());
    // 36,500 days are 3,153,600,000 seconds.
    EXPECT_EQ(first.expiry, now + 36'500 * kTicksPerDay);
    EXPECT_TRUE(store.is_valid(first.token));
    EXPECT_TRUE(store.is_valid(second.token));
    EXPECT_EQ(mode_of(dir / "token.db"), 0600u);

    // Key: the token as issued; value: its expiry, seconds and nanoseconds.
    const auto stored = stored_tokens(dir);
    ASSERT_EQ(stored.size(), 2u);
    ASSERT_TRUE(stored.contains(first.token));
    const std::string& value = stored.at(first.token);
    ASSERT_EQ(value.size(), 12u);
    // File times count from 1601 but the stored value counts from the Unix epoch, so the
    // difference comes off first. The ticks left over after whole seconds are then multiplied by
    // 100 to give nanoseconds: 5 ticks are 500 ns.
    const FileTime since_epoch = first.expiry - cloudapi::kit::kUnixEpochFileTime;
    EXPECT_EQ(value, raw_expiry(since_epoch / cloudapi::kit::kFileTimeTicksPerSecond,
                                static_cast<std::uint32_t>(since_epoch % cloudapi::kit::kFileTimeTicksPerSecond * 100)));

    // Opened while the first store is still alive, so the tokens must have reached the file when
    // they were issued and not when the store is destroyed.
    TokenStore restarted(dir);
    EXPECT_TRUE(restarted.is_valid(first.token));
    EXPECT_TRUE(restarted.is_valid(second.token));
    EXPECT_FALSE(restarted.is_valid(first.token.substr(1)));
}

// Entries that earlier versions (or damage) left in "token.db": too short
// ones and times beyond range are skipped, the rest load; a token is
// accepted only until its expiry.
TEST(TokenStore, StoredEntriesLoadByTheirValue) {
    const std::uint64_t now = unix_now();
    struct Case {
        std::string name;
        std::string value;
        bool accepted;
    };
    // Nanoseconds above one second carry over: now - 1 s plus 4 s is 3 s ahead, so that entry has
    // to be checked within those 3 s. UINT64_MAX seconds plus a carry of 2 overflows 64 bits. Half
    // of UINT64_MAX fits as seconds, but not once turned into ticks. Bytes after the twelfth are
    // ignored.
    const std::vector<Case> cases = {
        {"future", raw_expiry(now + 86'400, 5), true},
        {"far-future-extra-bytes", raw_expiry(now + 3'153'600'000ULL, 0, "tail"), true},
        {"eleven-bytes", raw_expiry(now + 86'400, 0).substr(0, 11), false},
        {"empty", "", false},
        {"expired", raw_expiry(now - 60, 0), false},
        {"nanos-carry-into-future", raw_expiry(now - 1, 4'000'000'000U), true},
        {"seconds-overflow", raw_expiry(UINT64_MAX, 2'000'000'000U), false},
        {"beyond-filetime", raw_expiry(UINT64_MAX / 2, 0), false},
    };
    const fs::path dir = fresh_folder("stored");
    KvStore::Map map;
    // The case name doubles as the token, since the map's key is the token as a client sends it.
    for (const auto& c : cases) map.emplace(c.name, c.value);
    write_file(dir / "token.db", KvStore::encode(map, {}));
    fs::permissions(dir / "token.db", fs::perms(0644));

    TokenStore store(dir);
    EXPECT_EQ(mode_of(dir / "token.db"), 0600u);
    for (const auto& c : cases) EXPECT_EQ(store.is_valid(c.name), c.accepted) << c.name;
}

TEST(TokenStore, AnUnreadableTokenFileGivesAnEmptyStoreAndIsKept) {
    const fs::path dir = fresh_folder("damaged");
    write_file(dir / "token.db", "not a store");
    TokenStore store(dir);
    EXPECT_FALSE(store.is_valid("not a store"));
    const auto issued = store.issue_token();
    // A new store accepts the issued token, so the damaged content was replaced by a file that can
    // be read again.
    EXPECT_TRUE(TokenStore(dir).is_valid(issued.token));
    bool set_aside = false;
    for (const auto& item : fs::directory_iterator(dir)) {
        // The suffix after "token.db." is left open; the unchanged content identifies the copy.
        // The name is tested first, so other files are not read.
        set_aside |= item.path().filename().string().starts_with("token.db.") &&
                     read_file(item.path()) == "not a store";
    }
    EXPECT_TRUE(set_aside);
}

TEST(TokenStore, RevokingForgetsIssuedTokensOnlyAndEmptiesTheFile) {
    const fs::path dir = fresh_folder("revoke");
    TokenStore store(dir);
    const auto issued = store.issue_token();
    store.revoke_all_tokens();

    EXPECT_FALSE(store.is_valid(issued.token));
    EXPECT_TRUE(store.is_valid(store.device_token()));
    // The file is still there and still decodes, but holds no entries.
    EXPECT_TRUE(stored_tokens(dir).empty());
    EXPECT_EQ(mode_of(dir / "token.db"), 0600u);

    TokenStore restarted(dir);
    // A restart must not bring the token back, which it would if only the store's memory had been
    // cleared.
    EXPECT_FALSE(restarted.is_valid(issued.token));
    EXPECT_TRUE(restarted.is_valid(store.device_token()));

    // Issuing goes on after a revocation.
    const auto later = store.issue_token();
    EXPECT_TRUE(TokenStore(dir).is_valid(later.token));
}

TEST(TokenStore, ExpiryValuesRoundTrip) {
    // The epoch itself gives zero seconds and zero nanoseconds, and one tick later gives 100 ns,
    // the smallest step. The last value is the largest multiple of 100 within INT64_MAX.
    const std::vector<FileTime> times = {cloudapi::kit::kUnixEpochFileTime,
                                         cloudapi::kit::kUnixEpochFileTime + 1,
                                         cloudapi::kit::filetime_now() + cloudapi::grpc_server::access::kIssuedTokenLifetime,
                                         static_cast<FileTime>(INT64_MAX) / 100 * 100};
    for (const FileTime time : times) {
        const std::string value = cloudapi::grpc_server::access::encode_token_expiry(time);
        ASSERT_EQ(value.size(), 12u);
        // The decoded value is optional, so a refused value fails here as well as a wrong one.
        EXPECT_EQ(cloudapi::grpc_server::access::decode_token_expiry(value), time) << time;
    }
}

}  // namespace
