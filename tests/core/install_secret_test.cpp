/*
 * Checks how the per-installation secret is created, validated, reused and protected in its data
 * folder. Most tests pass a folder straight to the loader and then compare the returned text with
 * the file on disk; one goes through the process-wide data folder setting instead. Together they
 * hold the loader to one rule: a valid file is kept as it is, and a malformed one is moved aside
 * before a new secret is written.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "kit/data_dir.hpp"
#include "settings/install_secret.hpp"

namespace cloudapi {

using cloudapi::kit::get_data_dir;
using cloudapi::kit::set_data_dir;
using cloudapi::settings::install_secret;
using cloudapi::settings::kInstallSecretFileName;
using cloudapi::settings::load_or_create_install_secret;

namespace {

namespace fs = std::filesystem;

class InstallSecret : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(std::getenv("TAVRIN_HOME")) /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Clears what an aborted run may have left, since an old secret here would be loaded
        // instead of a new one being made.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path file() const { return dir_ / kInstallSecretFileName; }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void write(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }

    fs::path dir_;
};

TEST_F(InstallSecret, MadeOncePrivateAndReadBack) {
    auto first = load_or_create_install_secret(dir_);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(first->size(), 64u);
    // No character outside the lowercase hex digits may occur; 64 of them encode 32 bytes.
    EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(read(file()), *first);

    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto again = load_or_create_install_secret(dir_);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *first);

    // Another data folder has a secret of its own.
    auto other = load_or_create_install_secret(dir_ / "other");
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(*other, *first);
}

TEST_F(InstallSecret, LoosenedFileIsMadePrivateAgain) {
    // 64 times 'a' is well-formed lowercase hex, so the loader must keep it and repair just the
    // file mode, here 0644 before the call.
    const std::string kept(64, 'a');
    write(file(), kept);
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write |
                                fs::perms::group_read | fs::perms::others_read);
    auto secret = load_or_create_install_secret(dir_);
    ASSERT_TRUE(secret.has_value());
    EXPECT_EQ(*secret, kept);
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(InstallSecret, MalformedFileIsSetAsideAndReplaced) {
    // The rows break one rule at a time: empty, one character short, uppercase, a trailing newline
    // that makes 65 bytes, and the right length with two bytes that aren't hex.
    const std::vector<std::string> malformed = {
        "", std::string(63, 'a'), std::string(64, 'A'), std::string(64, 'a') + "\n",
        std::string(62, 'a') + "\xff\xfe"};
    for (const auto& text : malformed) {
        SCOPED_TRACE(::testing::PrintToString(text));
        // Starting from an empty folder makes sure that the .bad file checked below comes from
        // this round and not an earlier one.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        write(file(), text);
        auto secret = load_or_create_install_secret(dir_);
        ASSERT_TRUE(secret.has_value()) << secret.error().display();
        EXPECT_EQ(secret->size(), 64u);
        EXPECT_NE(*secret, text);
        EXPECT_EQ(read(file()), *secret);
        EXPECT_EQ(read(dir_ / (std::string(kInstallSecretFileName) + ".bad")), text);
    }
}

TEST_F(InstallSecret, RacingMakersAgreeOnOneSecret) {
    // Sized before the threads start, so the vector doesn't reallocate and each thread writes its
    // own element without a lock.
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            auto secret = load_or_create_install_secret(dir_);
            // Errors are stored as text and judged after the join. If one thread failed, its text
            // would differ from the secret and make the set larger than 1; if all failed alike,
            // the comparison with the file would catch it.
            seen[i] = secret ? *secret : "error: " + secret.error().display();
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u) << seen[0];
    EXPECT_EQ(read(file()), seen[0]);
    // Losers of the race must clean up too: any temporary or set-aside file still in the folder
    // fails here.
    for (const auto& entry : fs::directory_iterator(dir_)) {
        EXPECT_EQ(entry.path().filename(), kInstallSecretFileName) << "left over: " << entry.path();
    }
}

TEST_F(InstallSecret, FollowsTheDataFolder) {
    const fs::path before = get_data_dir();
    // The data folder is process-wide state that install_secret looks up by itself. Going from a
    // to b and back to a would reveal a value cached without regard to the folder.
    set_data_dir(dir_ / "a");
    auto a = install_secret();
    set_data_dir(dir_ / "b");
    auto b = install_secret();
    set_data_dir(dir_ / "a");
    auto a_again = install_secret();
    // Restored before the assertion, which returns on failure and would otherwise leave later
    // tests pointing at a deleted folder.
    set_data_dir(before);
    ASSERT_TRUE(a && b && a_again);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(*a, *a_again);
    EXPECT_EQ(read(dir_ / "a" / kInstallSecretFileName), *a);
}

TEST_F(InstallSecret, DataFolderThatIsAFileIsAnError) {
    // A regular file where the folder should be can't hold the secret, and the loader must report
    // that through its result.
    write(dir_ / "plain", "not a folder");
    auto secret = load_or_create_install_secret(dir_ / "plain");
    EXPECT_FALSE(secret.has_value());
}

}  // namespace
}  // namespace cloudapi
