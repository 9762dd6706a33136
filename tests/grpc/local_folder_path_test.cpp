#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "grpc_server/local_folder_path.hpp"

namespace cloudapi::grpc_server {
namespace {

namespace fs = std::filesystem;

TEST(LocalFolderName, LastComponentOrTheTrimmedPath) {
    struct Case {
        const char* path;
        const char* name;
    };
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

TEST(LocalFolderPath, WithoutALocalRootThePathIsTakenAsItIs) {
    for (const char* path : {"/srv/data", "D:\\Movies", "../up", ""}) {
        EXPECT_EQ(local_folder_path(path, std::nullopt), path);
    }
}

class ConfinedLocalFolder : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = fs::path(std::getenv("TAVRIN_HOME")) / "confined-local-folder";
        fs::remove_all(base_);
        fs::create_directories(base_ / "root" / "music");
        fs::create_directories(base_ / "outside");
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
    for (const char* requested : {"/..", "../outside", "/music/../../outside", "/escape",
                                  "/escape/deeper", "/../root-sibling"}) {
        auto path = local_folder_path(requested, root_);
        ASSERT_FALSE(path) << requested << " gave " << *path;
        EXPECT_EQ(path.error().kind(), ErrorKind::PermissionDenied) << requested;
        EXPECT_NE(path.error().message().find("local folder outside the local root"), std::string::npos);
    }
}

TEST_F(ConfinedLocalFolder, ARootOfSlashAloneAllowsEveryPath) {
    auto path = local_folder_path("/srv/data", std::string());
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, "/srv/data");
}

}  // namespace
}  // namespace cloudapi::grpc_server
