/*
 * Pins down how a requested local folder becomes a path that may be opened, and how such a folder
 * is named. Without a root, an absolute path comes back unchanged and a relative one is refused;
 * with a root, the request is joined beneath it and refused when it leads outside. The tests with
 * a root work on a real directory tree with symbolic links, rebuilt for each test, because the
 * target of a link can be judged only on disk.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "grpc_server/local_folder_path.hpp"

namespace cloudapi::grpc_server {

using cloudapi::kit::ErrorKind;

namespace {

namespace fs = std::filesystem;

TEST(LocalFolderName, LastComponentOrTheTrimmedPath) {
    struct Case {
        const char* path;
        const char* name;
    };
    // Both separators count, and a drive root loses its colon. Dot components give no name, so
    // "/srv/./x/." is x, and "/srv/.." falls back to root like the empty path.
    const Case cases[] = {
        {"/srv/data/music", "music"}, {"/srv/data/music/", "music"}, {"D:\\Movies", "Movies"},
        {"E:\\Movies\\", "Movies"},   {"D:\\", "D"},                 {"D:", "D"},
        {"/", "root"},                {"", "root"},                  {"///", "root"},
        {"/srv/./x/.", "x"},          {"/srv/..", "root"},           {"relative", "relative"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(local_folder_name(c.path), c.name) << c.path;
    }
}

TEST(LocalFolderPath, WithoutALocalRootAnAbsolutePathIsTakenAsItIs) {
    for (const char* path : {"/srv/data", "/not/made/yet", "/"}) {
        EXPECT_EQ(local_folder_path(path, std::nullopt), path);
    }
}

// Relative to the folder the service happened to start in, such a path
// would name another folder at the next start.
TEST(LocalFolderPath, WithoutALocalRootARelativePathIsRefused) {
    // "D:\\Movies" counts as relative here, since it has no leading slash, although the naming
    // function accepts it.
    for (const char* path : {"relative", "../up", "./here", "D:\\Movies", ""}) {
        auto refused = local_folder_path(path, std::nullopt);
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput) << path;
        EXPECT_NE(refused.error().message().find("local folder path is not absolute"), std::string::npos);
    }
}

class ConfinedLocalFolder : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = fs::path(std::getenv("TAVRIN_HOME")) / "confined-local-folder";
        fs::remove_all(base_);
        fs::create_directories(base_ / "root" / "music");
        fs::create_directories(base_ / "outside");
        // The link escape sits under the root but leads out of it, while tunes leads to a folder
        // inside; the pair shows that the target of a link decides, not the fact that it is one.
        fs::create_directory_symlink(base_ / "outside", base_ / "root" / "escape");
        fs::create_directory_symlink(base_ / "root" / "music", base_ / "root" / "tunes");
        root_ = (base_ / "root").string();
    }
    void TearDown() override { fs::remove_all(base_); }

    fs::path base_;
    std::string root_;
};

TEST_F(ConfinedLocalFolder, PathsStayingUnderTheRootAreJoinedToIt) {
    struct Case {
        const char* requested;
        const char* tail;
    };
    // Leading slashes collapse to one, missing folders are accepted, and the answer keeps the
    // requested spelling: "/music/../music" and the link "/tunes" come back unresolved behind the
    // root.
    const Case cases[] = {
        {"//music", "/music"},        {"music", "/music"},       {"/not/yet/made", "/not/yet/made"},
        {"/tunes", "/tunes"},         {"/music/../music", "/music/../music"},
        {"", "/"},
    };
    for (const auto& c : cases) {
        auto path = local_folder_path(c.requested, root_);
        ASSERT_TRUE(path) << c.requested << ": " << path.error().display();
        EXPECT_EQ(*path, root_ + c.tail);
    }
}

TEST_F(ConfinedLocalFolder, PathsLeavingTheRootAreRefused) {
    // "/../root-sibling" resolves to a path whose text begins with the root's own, so a plain
    // string prefix test would let it pass. "/escape/deeper" does not exist, yet the link before
    // it already leads out.
    for (const char* requested : {"/..", "../outside", "/music/../../outside", "/escape",
                                  "/escape/deeper", "/../root-sibling"}) {
        auto path = local_folder_path(requested, root_);
        ASSERT_FALSE(path) << requested << " gave " << *path;
        EXPECT_EQ(path.error().kind(), ErrorKind::PermissionDenied) << requested;
        EXPECT_NE(path.error().message().find("local folder outside the local root"), std::string::npos);
    }
}

TEST_F(ConfinedLocalFolder, ARegularFileIsRefusedWithOrWithoutTheRoot) {
    std::ofstream(base_ / "root" / "song.mp3") << "not a folder";
    const std::optional<std::string> no_root;
    for (const auto& [requested, root] :
         {std::pair{std::string("/song.mp3"), std::optional<std::string>(root_)},
          std::pair{root_ + "/song.mp3", no_root}}) {
        auto refused = local_folder_path(requested, root);
        ASSERT_FALSE(refused) << requested;
        EXPECT_EQ(refused.error().kind(), ErrorKind::NotADirectory) << requested;
        EXPECT_NE(refused.error().message().find("local folder is not a folder"), std::string::npos);
    }
}

// The disk sees a path only up to its first NUL, so the checks would judge
// another folder than the account opens, and the name in the root would
// hold the NUL.
TEST_F(ConfinedLocalFolder, APathHoldingANulIsRefused) {
    using namespace std::string_literals;
    const std::optional<std::string> no_root;
    // The s suffix keeps the whole literal; built from a plain C string, "/music\0/x" would end at
    // its NUL and test nothing.
    for (const auto& [requested, root] : {std::pair{"/music\0/x"s, std::optional<std::string>(root_)},
                                          std::pair{"\0name"s, std::optional<std::string>(root_)},
                                          std::pair{"/srv\0/data"s, no_root}}) {
        auto refused = local_folder_path(requested, root);
        ASSERT_FALSE(refused) << requested;
        EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
        EXPECT_NE(refused.error().message().find("invalid path: "), std::string::npos);
    }
}

TEST_F(ConfinedLocalFolder, ARootOfSlashAloneAllowsEveryPath) {
    auto path = local_folder_path("/srv/data", std::string());
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, "/srv/data");
}

}  // namespace
}  // namespace cloudapi::grpc_server
