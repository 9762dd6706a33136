// Stream tokens of playlist links: what one opens, that a new keeper over
// the same data folder (a restart) honours it, and that revoking the API's
// tokens ends it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "grpc_server/access/stream_token.hpp"
#include "grpc_server/access/token_store.hpp"

namespace cloudapi {

using cloudapi::grpc_server::access::StreamTokenKeeper;
using cloudapi::grpc_server::access::kStreamTokenLifetimeSecs;
using cloudapi::grpc_server::access::revoke_all_tokens;
using cloudapi::grpc_server::access::stream_tokens;

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1'800'000'000;

// Empties the folder first, so that a key file left by an earlier run is not picked up.
// TAVRIN_HOME must be set, as a path cannot be built from a null pointer. Each test needs a name
// of its own.
fs::path fresh_folder(const std::string& name) {
    const fs::path folder = fs::path(std::getenv("TAVRIN_HOME")) / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

TEST(StreamToken, OpensFilesBelowItsFolderOnly) {
    const StreamTokenKeeper keeper(fresh_folder("stream-token-scope"));
    // The doubled and the trailing slash are deliberate: the token must still open files below the
    // plain "/dav/show".
    const std::string token = keeper.issue("/dav//show/", kNow);
    struct Case {
        const char* file;
        bool opens;
    };
    // The folder itself is not opened, only what lies below it. "/dav/show2" merely begins with
    // the same letters, so a plain prefix comparison would wrongly accept it, and ".." must not
    // lead out of the folder.
    const Case cases[] = {
        {"/dav/show/ep1.mkv", true},
        // A backslash is part of a name: one name below "/".
        {"\\dav\\show\\ep1.mkv", false},
        {"/dav/show/a\\b.mkv", true},
        {"/dav/./show/sub/ep2.mkv", true},
        {"/dav/show", false},
        {"/dav/show/", false},
        {"/dav/show2/x.mkv", false},
        {"/dav/other.mkv", false},
        {"/dav/show/../other.mkv", false},
        {"/dav/show/sub/../../x.mkv", false},
        {"/", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(keeper.opens(token, c.file, kNow), c.opens) << c.file;
    }
    // For 30 days.
    EXPECT_TRUE(keeper.opens(token, "/dav/show/a", kNow + kStreamTokenLifetimeSecs - 1));
    // The end is exclusive: a token works in the last second before its lifetime is over and no
    // longer at the exact second.
    EXPECT_FALSE(keeper.opens(token, "/dav/show/a", kNow + kStreamTokenLifetimeSecs));
    // A changed folder, expiry or signature opens nothing.
    const std::string other = keeper.issue("/dav", kNow);
    // A token reads "st1.", folder, dot, expiry, dot, signature. Searching from index 4 skips the
    // dot of the prefix and finds the one after the folder. The result names the wider folder
    // "/dav" but carries the expiry and signature made for "/dav/show".
    const std::string forged_folder =
        other.substr(0, other.find('.', 4)) + token.substr(token.find('.', 4));
    EXPECT_FALSE(keeper.opens(forged_folder, "/dav/x.mkv", kNow));
    std::string longer = token;
    // Overwrites the ten digits of the expiry with a later time, also ten digits long, so only the
    // value changes and the layout stays valid.
    longer.replace(longer.find('.', 4) + 1, 10, std::to_string(kNow + 9 * kStreamTokenLifetimeSecs));
    EXPECT_FALSE(keeper.opens(longer, "/dav/show/a", kNow));
    // Empty, prefix only, malformed parts, and a good token with one character too many or too
    // few.
    for (const std::string& bad : {std::string(), std::string("st1."), std::string("st1.zz.1.ab"), token + "0",
                                  token.substr(0, token.size() - 1)}) {
        EXPECT_FALSE(keeper.opens(bad, "/dav/show/a", kNow)) << bad;
    }
}

TEST(StreamToken, OutlivesARestartAndEndsWithANewKey) {
    const fs::path folder = fresh_folder("stream-token-key");
    std::string token;
    {
        // The keeper lives only in this block, so the one made below has nothing but the folder to
        // get the key from.
        const StreamTokenKeeper keeper(folder);
        token = keeper.issue("/local/music", kNow);
    }
    struct stat info {};
    ASSERT_EQ(::stat((folder / "stream_token.key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    StreamTokenKeeper restarted(folder);
    EXPECT_TRUE(restarted.opens(token, "/local/music/a.mp3", kNow));
    restarted.renew_key();
    EXPECT_FALSE(restarted.opens(token, "/local/music/a.mp3", kNow));
    // A third keeper reads the key from disk. This shows that the renewal was written to the file
    // and did not just change the running keeper.
    EXPECT_FALSE(StreamTokenKeeper(folder).opens(token, "/local/music/a.mp3", kNow));
}

TEST(StreamToken, RevokingTheApiTokensRevokesThem) {
    const std::string token = stream_tokens().issue("/local", kNow);
    // Without this check the refusal below could pass for a token that had never worked.
    ASSERT_TRUE(stream_tokens().opens(token, "/local/a.mkv", kNow));
    revoke_all_tokens();
    EXPECT_FALSE(stream_tokens().opens(token, "/local/a.mkv", kNow));
}

}  // namespace
}  // namespace cloudapi
