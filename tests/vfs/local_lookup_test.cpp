// Names of a local folder are looked up one by one: a look-up finds the
// entry the folder's listing shows under that name, and no look-up,
// create, rename or delete lists the whole folder.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <filesystem>
#include <string>
#include <vector>

#include "vfs/fs/create.hpp"
#include "vfs/fs/delete.hpp"
#include "vfs/fs/file_handles.hpp"
#include "vfs/fs/process_info.hpp"
#include "vfs/fs/rename.hpp"
#include "vfs/local_disk/put_body.hpp"
#include "vfs/vfs_fixture.hpp"

namespace {

// The folder whose entries this process reads are counted, and how many.
std::mutex watched_lock;
std::string watched_folder;
std::atomic<long> watched_entries_read{0};

}  // namespace

// Every readdir of the process passes here: the entries read from the
// watched folder are counted, as many as a listing of it reads.
extern "C" struct dirent* readdir(DIR* dir) {
    using Readdir = struct dirent* (*)(DIR*);
    static const auto next = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
    struct dirent* entry = next(dir);
    if (entry == nullptr) return entry;
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(::dirfd(dir));
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    if (length <= 0) return entry;
    std::lock_guard guard(watched_lock);
    if (!watched_folder.empty() && std::string(target, static_cast<std::size_t>(length)) == watched_folder) {
        ++watched_entries_read;
    }
    return entry;
}

namespace cloudapi::testing {
namespace {

using cloudapi::vfs::fs::close_file_handle;
using cloudapi::vfs::fs::create_dir;
using cloudapi::vfs::fs::create_file;
using cloudapi::vfs::fs::delete_entries;
using cloudapi::vfs::fs::new_process_info;
using cloudapi::vfs::fs::rename_by_path;

class LocalLookups : public VfsTest {
protected:
    // From now on the entries read from the folder on the disk are counted.
    static void watch(const std::filesystem::path& folder) {
        std::lock_guard guard(watched_lock);
        watched_folder = std::filesystem::canonical(folder).string();
        watched_entries_read = 0;
    }
    void TearDown() override {
        {
            std::lock_guard guard(watched_lock);
            watched_folder.clear();
        }
        VfsTest::TearDown();
    }

    void fill(const std::string& folder, int count) {
        std::filesystem::create_directories(local_root / folder);
        for (int i = 0; i < count; ++i) write_file(local_root / folder / ("f" + std::to_string(1000 + i)), "");
    }

    const vfs::fs::ProcessInfo process = new_process_info("GRPC Client");
};

TEST_F(LocalLookups, EachNameIsFoundAsTheListingShowsIt) {
    const auto d = local_root / "d";
    write_file(d / "plain.txt", "abc");
    ::chmod((d / "plain.txt").c_str(), 0640);
    std::filesystem::create_directories(d / "sub");
    write_file(d / "a\uFF1Ab.txt", "stored in its Windows-compatible form");
    write_file(d / "back\\slash", "a disk name with a backslash");
    write_file(d / "bad\xFF.txt", "not UTF-8 on the disk");
    std::filesystem::create_symlink("plain.txt", d / "link");
    std::filesystem::create_symlink("missing", d / "dangling");
    write_file(d / vfs::local_disk::new_put_body_name(), "new content being written");

    // Following a link the first time sets its access time (relatime):
    // the listing that compares comes after one that did.
    names_in("/local/d");
    const auto listing = run(get_subfiles(*fs, std::nullopt, "/local/d", true, false, false));
    ASSERT_TRUE(listing) << listing.error().display();
    const auto listed_as = [&](const std::string& name) -> EntryPtr {
        for (const auto& child : *listing) {
            if (child->get_name() == name) return child;
        }
        return nullptr;
    };
    const struct {
        std::string asked;
        std::string shown;  // empty: not found
    } cases[] = {
        {"plain.txt", "plain.txt"},
        {"sub", "sub"},
        {"a:b.txt", "a\uFF1Ab.txt"},
        {"a\uFF1Ab.txt", "a\uFF1Ab.txt"},
        {"back\\slash", "back\\slash"},
        {"back\uFF3Cslash", "back\\slash"},
        {"bad\uFFFD.txt", "bad\uFFFD.txt"},
        {"link", "link"},
        {"dangling", "dangling"},
        {"none.txt", ""},
        // Its Windows-compatible form is longer than a disk name can be.
        {std::string(100, ':'), ""},
    };
    ASSERT_EQ(listing->size(), 7u) << "new content being written is not listed";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        auto found = run(find_by_path_default(*fs, "/local/d/" + c.asked));
        if (c.shown.empty()) {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error().kind(), kit::ErrorKind::NotFound);
            continue;
        }
        ASSERT_TRUE(found) << found.error().display();
        const EntryPtr listed = listed_as(c.shown);
        ASSERT_NE(listed, nullptr);
        EXPECT_EQ((*found)->get_attr(), listed->get_attr());
        EXPECT_EQ((*found)->get_path(), "/local/d/" + c.shown);
    }
    // A link shows its target's mode; a dangling one the mode 000 it is kept with.
    EXPECT_EQ(find("/local/d/link")->get_attr().disk_mode, vfs::entry::kDiskModeKept | 0640u);
    EXPECT_EQ(find("/local/d/dangling")->get_attr().disk_mode, vfs::entry::kDiskModeKept | 0u);
    for (const auto& child : std::filesystem::directory_iterator(d)) {
        const std::string name = child.path().filename().string();
        if (!vfs::local_disk::is_put_body_name(name)) continue;
        EXPECT_FALSE(run(find_by_path_default(*fs, "/local/d/" + name))) << "new content is hidden";
    }
    auto in_file = run(find_by_path_default(*fs, "/local/d/plain.txt/below"));
    ASSERT_FALSE(in_file);
    EXPECT_EQ(in_file.error().kind(), kit::ErrorKind::NotADirectory);
}

TEST_F(LocalLookups, NoChangeListsTheWholeFolder) {
    fill("big/deep", 300);
    watch(local_root / "big/deep");
    EXPECT_NE(find("/local/big/deep/f1100"), nullptr);

    auto made = run(create_file(*fs, process, "/local/big/deep/new.tmp", O_RDWR | O_CREAT));
    ASSERT_TRUE(made) << made.error().display();
    ASSERT_TRUE(run(close_file_handle(*fs, made->first, 0, false)));
    auto renamed = run(rename_by_path(*fs, process, "/local/big/deep/new.tmp", "/local/big/deep/new.txt", false));
    ASSERT_TRUE(renamed) << renamed.error().display();
    auto folder = run(create_dir(*fs, process, "/local/big/deep/made", false));
    ASSERT_TRUE(folder) << folder.error().display();
    auto taken = run(create_file(*fs, process, "/local/big/deep/f1001", O_RDWR | O_CREAT));
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().kind(), kit::ErrorKind::AlreadyExists);
    std::vector<std::string> paths;
    for (int i = 0; i < 50; ++i) paths.push_back("/local/big/deep/f" + std::to_string(1000 + i));
    ASSERT_TRUE(run(delete_entries(*fs, process, paths, false, false)));

    EXPECT_EQ(watched_entries_read, 0) << "the folder was listed";
    EXPECT_TRUE(std::filesystem::exists(local_root / "big/deep/new.txt"));
    EXPECT_FALSE(std::filesystem::exists(local_root / "big/deep/new.tmp"));
    EXPECT_TRUE(std::filesystem::is_directory(local_root / "big/deep/made"));
    EXPECT_FALSE(std::filesystem::exists(local_root / "big/deep/f1049"));
    EXPECT_TRUE(std::filesystem::exists(local_root / "big/deep/f1050"));

    // A listing is counted.
    const auto all = run(get_subfiles(*fs, std::nullopt, "/local/big/deep", true, false, false));
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 300u - 50 + 2);
    EXPECT_GE(watched_entries_read, 252);
}

}  // namespace
}  // namespace cloudapi::testing
