/*
 * Checks that a file replacement either happens whole or leaves the old state alone, using real
 * files on disk. The fixture gives a test its own folder, and the tests call the writer or the
 * set-aside function, then compare the file's bytes and the folder's sorted listing. The listing
 * matters as much as the content, since a leftover temporary file would show up there as an extra
 * name.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>

#include "kit/atomic_file.hpp"

namespace cloudapi {

using cloudapi::kit::ErrorKind;
using cloudapi::kit::set_aside_bad_file;
using cloudapi::kit::write_file_atomically;

namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override {
        // TAVRIN_HOME must be set before the run, because a path can't be built from a null
        // pointer. The test's name keeps the folders of different tests apart.
        dir_ = fs::path(std::getenv("TAVRIN_HOME")) /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Directory iteration has no defined order, so the names are sorted to allow comparison with a
    // fixed list. Subfolders are listed but not entered.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) {
            out.push_back(e.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path dir_;
};

TEST_F(AtomicFile, ReplacesWholeContent) {
    const fs::path file = dir_ / "settings.json";
    ASSERT_TRUE(write_file_atomically(file, std::string(100000, 'a')));
    // Going from 100000 bytes to 5 would expose a writer that reuses the old file without cutting
    // off its tail.
    ASSERT_TRUE(write_file_atomically(file, "short"));
    EXPECT_EQ(read(file), "short");
    ASSERT_TRUE(write_file_atomically(file, ""));
    EXPECT_EQ(read(file), "");
    EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});
}

TEST_F(AtomicFile, FailureMidwayKeepsOldFileAndRemovesTemporary) {
    const fs::path file = dir_ / "registry.json";
    ASSERT_TRUE(write_file_atomically(file, "old content"));

    // Cap the size of any file this process writes, so the write fails part
    // way through, as a full disk would.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Just the soft limit is lowered; the hard limit stays, so the process may raise the soft one
    // again afterwards. With SIGXFSZ ignored, a write past 4096 bytes returns an error instead of
    // killing the process.
    rlimit capped = saved;
    capped.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &capped), 0);
    auto result = write_file_atomically(file, std::string(1 << 20, 'n'));
    // Limit and handler are restored before the first check on the result, because a failing
    // ASSERT returns at once and would leave later tests capped.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Io);
    EXPECT_EQ(read(file), "old content");
    EXPECT_EQ(names(), std::vector<std::string>{"registry.json"});
}

TEST_F(AtomicFile, FailsWhenTargetCannotBeReplaced) {
    // Missing parent folder: nothing is created.
    auto missing = write_file_atomically(dir_ / "no" / "file", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
    EXPECT_FALSE(fs::exists(dir_ / "no"));

    // A non-empty folder in the way: the rename fails, the folder stays, the
    // temporary file is gone.
    fs::create_directories(dir_ / "taken" / "inside");
    auto taken = write_file_atomically(dir_ / "taken", "x");
    ASSERT_FALSE(taken);
    EXPECT_TRUE(fs::is_directory(dir_ / "taken" / "inside"));
    EXPECT_EQ(names(), std::vector<std::string>{"taken"});
}

TEST_F(AtomicFile, SecretFilesAreOwnerOnly) {
    const fs::path file = dir_ / "token";
    ASSERT_TRUE(write_file_atomically(file, "public"));
    // Loosening the mode to 0644 first shows that a replacement doesn't inherit the mode of the
    // file it replaces.
    fs::permissions(file, fs::perms(0644));
    ASSERT_TRUE(write_file_atomically(file, "secret"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    EXPECT_EQ(read(file), "secret");
}

TEST_F(AtomicFile, SetAsideBadFileKeepsEveryEarlierCopy) {
    const fs::path file = dir_ / "store.json";
    ASSERT_TRUE(write_file_atomically(file, "broken 1"));
    // The bad file is moved, not copied, so it has to be written again before the next call. Taken
    // names are skipped: .bad, then .bad.1, then .bad.2.
    EXPECT_EQ(set_aside_bad_file(file), dir_ / "store.json.bad");
    ASSERT_TRUE(write_file_atomically(file, "broken 2"));
    EXPECT_EQ(set_aside_bad_file(file), dir_ / "store.json.bad.1");
    ASSERT_TRUE(write_file_atomically(file, "broken 3"));
    EXPECT_EQ(set_aside_bad_file(file), dir_ / "store.json.bad.2");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(read(dir_ / "store.json.bad"), "broken 1");
    EXPECT_EQ(read(dir_ / "store.json.bad.1"), "broken 2");
    EXPECT_EQ(read(dir_ / "store.json.bad.2"), "broken 3");
    EXPECT_EQ(set_aside_bad_file(file), std::nullopt);  // nothing there: no effect, no crash
    EXPECT_EQ(names(), (std::vector<std::string>{"store.json.bad", "store.json.bad.1", "store.json.bad.2"}));
}

}  // namespace
}  // namespace cloudapi
