// Listing and folder operations of the local-folder storage on a real folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>

#include "localfs_fixture.hpp"
#include "kit/filetime.hpp"

namespace fs = std::filesystem;
using cloudapi::kit::ErrorKind;
using cloudapi::vfs::entry::FileType;

namespace {

using LocalFsFolders = LocalFsFixture;

// Sets both times in whole seconds, on a link itself and not on its target. A failed assertion
// only leaves this helper; the calling test goes on.
void set_times(const fs::path& path, std::int64_t atime, std::int64_t mtime) {
    timespec times[2] = {{atime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Hidden names and the partial files of uploads are listed like other items; nothing is filtered
// out.
TEST_F(LocalFsFolders, ListingGivesEveryItemWithSizesAndTimes) {
    write_file(root_ / "a.txt", "12345");
    write_file(root_ / ".hidden", "h");
    write_file(root_ / "movie.mkv.qlmrtmp", "partial");
    fs::create_directories(root_ / "sub");
    fs::create_directory_symlink(root_ / "sub", root_ / "link_to_sub");
    set_times(root_ / "a.txt", 1600000000, 1700000000);

    auto listed = run(storage_->get_subfiles(*root_entry_));
    ASSERT_TRUE(listed) << listed.error().display();
    // Keyed by name so that the checks do not depend on the order in which the folder is read.
    std::map<std::string, cloudapi::vfs::entry::EntryAttr> by_name;
    for (const auto& child : *listed) {
        EXPECT_EQ(child->api_name(), "LocalFsAPI");
        EXPECT_EQ(child->api_user(), root_.string());
        by_name[child->get_name()] = child->get_attr();
    }
    ASSERT_EQ(by_name.size(), 5u);
    const auto& a = by_name["a.txt"];
    EXPECT_EQ(a.id, (root_ / "a.txt").string());
    EXPECT_EQ(a.filetype, FileType::RegularFile);
    EXPECT_EQ(a.size, 5u);
    // The two times differ, so access and write time cannot be swapped unnoticed.
    EXPECT_EQ(a.access_time, cloudapi::kit::filetime_from_unix_seconds(1600000000));
    EXPECT_EQ(a.write_time, cloudapi::kit::filetime_from_unix_seconds(1700000000));
    // utimensat cannot set a creation time, so the test can only ask for one that is not zero.
    EXPECT_GT(a.create_time, 0u);
    EXPECT_EQ(by_name[".hidden"].size, 1u);
    EXPECT_EQ(by_name["movie.mkv.qlmrtmp"].size, 7u);
    EXPECT_EQ(by_name["sub"].filetype, FileType::Directory);
    // A link to a folder is shown as a file, described by the link itself.
    EXPECT_EQ(by_name["link_to_sub"].filetype, FileType::RegularFile);
    // The size of a symbolic link is the length of its target text, here the absolute path of
    // "sub" it was created with.
    EXPECT_EQ(by_name["link_to_sub"].size, (root_ / "sub").string().size());
}

// Three refusals with three kinds: a folder that is not there, a link inside the root that leads
// out of it, and an id that lies outside from the start.
TEST_F(LocalFsFolders, ListingAMissingFolderOrOneOutsideFails) {
    // folder_at does not touch the disk, so it can name a folder that was never created.
    auto missing = run(storage_->get_subfiles(folder_at("nope")));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    EXPECT_NE(missing.error().message().find("does not exist"), std::string::npos)
        << missing.error().message();

    fs::create_directories(base_ / "outside");
    // The path of the link itself lies below the root. Comparing path text would let it pass, so
    // the refusal has to come from where the link leads.
    fs::create_directory_symlink(base_ / "outside", root_ / "escape");
    auto escaped = run(storage_->get_subfiles(folder_at("escape")));
    ASSERT_FALSE(escaped);
    EXPECT_EQ(escaped.error().kind(), ErrorKind::PermissionDenied);

    auto outside = cloudapi::vfs::entry::Entry::make(
        cloudapi::vfs::entry::EntryAttr::make((base_ / "outside").string(), "outside", FileType::Directory),
        *storage_);
    auto refused = run(storage_->get_subfiles(outside));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
}

TEST_F(LocalFsFolders, CreateFolderMakesEveryLevelAndAcceptsAnExistingOne) {
    auto made = run(storage_->create_folder(*root_entry_, "a/b"));
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_TRUE(fs::is_directory(root_ / "a" / "b"));
    EXPECT_EQ((*made)->get_id(), (root_ / "a" / "b").string());
    // The name keeps the whole relative text that was passed, not just the last level, while the
    // id is the full path of the deepest folder.
    EXPECT_EQ((*made)->get_name(), "a/b");
    // A backslash is part of a Linux name.
    auto backslashed = run(storage_->create_folder(*root_entry_, "c\\d"));
    ASSERT_TRUE(backslashed) << backslashed.error().display();
    EXPECT_TRUE(fs::is_directory(root_ / "c\\d"));
    // Had the backslash been taken as a separator, a folder "c" with "d" inside would exist.
    EXPECT_FALSE(fs::exists(root_ / "c"));
    EXPECT_TRUE((*made)->is_dir());
    EXPECT_EQ((*made)->api_user(), root_.string());

    auto again = run(storage_->create_folder(*root_entry_, "a"));
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->get_id(), (root_ / "a").string());

    write_file(root_ / "file", "x");
    // Only an existing folder is accepted as already made; a file of that name makes the call
    // fail.
    auto over_file = run(storage_->create_folder(*root_entry_, "file"));
    ASSERT_FALSE(over_file);
    EXPECT_EQ(over_file.error().kind(), ErrorKind::Io);
}

TEST_F(LocalFsFolders, UnsafeNamesNeverReachTheDisk) {
    fs::create_directories(root_ / "sub");
    auto sub = folder_at("sub");
    // The names cover climbing at the start and in the middle, an absolute path, an empty level,
    // an empty name and the folder itself. Seen from "sub", "a/../../escaped" goes down one level
    // and up two, so it would land at root_/escaped, still inside the account; it is refused for
    // its form, not for its destination.
    for (const char* name : {"..", "../escaped", "a/../../escaped", "/tmp/escaped", "a//b", "", "."}) {
        auto folder = run(storage_->create_folder(sub, name));
        ASSERT_FALSE(folder) << name;
        EXPECT_EQ(folder.error().kind(), ErrorKind::InvalidInput) << name;
        auto file = run(storage_->create_file(sub, name, 7, 0x102, false));
        ASSERT_FALSE(file) << name;
        EXPECT_EQ(file.error().kind(), ErrorKind::InvalidInput) << name;
        // A refused create_file must leave no handle behind under the number it was given.
        EXPECT_EQ(storage_->open_handle(7), nullptr);
    }
    write_file(root_ / "sub" / "f", "x");
    auto f = file_at("sub/f");
    auto renamed = run(storage_->rename_entry(f, "../../escaped", cloudapi::vfs::provider::NameTaken::MustBeFree));
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().kind(), ErrorKind::InvalidInput);
    // From root_/sub the new name would climb two levels to base_/escaped. The check on the root
    // below covers the one-level names of the loop.
    EXPECT_FALSE(fs::exists(base_ / "escaped"));
    EXPECT_FALSE(fs::exists(root_ / "escaped"));
    EXPECT_TRUE(fs::exists(root_ / "sub" / "f"));
}

TEST_F(LocalFsFolders, DeleteRemovesFilesAndWholeFolders) {
    write_file(root_ / "d" / "e" / "f.txt", "x");
    write_file(root_ / "g.txt", "y");
    fs::create_directories(base_ / "keep");
    write_file(base_ / "keep" / "k", "k");
    // The link points out of the account, so a delete that followed it would empty a folder the
    // account does not own.
    fs::create_directory_symlink(base_ / "keep", root_ / "d" / "link");

    ASSERT_TRUE(run(storage_->delete_entry(folder_at("d"), false)));
    EXPECT_FALSE(fs::exists(root_ / "d"));
    EXPECT_TRUE(fs::exists(base_ / "keep" / "k"));  // links inside are removed, not followed

    // The id of an item is its full path, so deleting by id needs no entry.
    ASSERT_TRUE(run(storage_->delete_by_id((root_ / "g.txt").string(), true)));
    EXPECT_FALSE(fs::exists(root_ / "g.txt"));

    // The file went in the step before. Deleting it again is an error, and its kind is Io, not the
    // NotFound that listing a missing folder gives.
    auto missing = run(storage_->delete_entry(file_at("g.txt"), false));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);

    // The account root can be listed and created in, but not deleted.
    auto root = run(storage_->delete_entry(*root_entry_, false));
    ASSERT_FALSE(root);
    EXPECT_TRUE(fs::exists(root_));

    auto outside = run(storage_->delete_by_id((base_ / "keep").string(), true));
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().kind(), ErrorKind::InvalidInput);
    EXPECT_TRUE(fs::exists(base_ / "keep" / "k"));
}

TEST_F(LocalFsFolders, RenameReplacesAFileAndChangesTheId) {
    write_file(root_ / "old.txt", "new content");
    write_file(root_ / "taken.txt", "old content");
    auto entry = file_at("old.txt");
    // The call changes the entry it is given: after success its id is the new path, so the same
    // object can be used for the next operation. Replace is what allows the taken name here.
    ASSERT_TRUE(run(storage_->rename_entry(entry, "taken.txt", cloudapi::vfs::provider::NameTaken::Replace)));
    EXPECT_EQ(entry.get_id(), (root_ / "taken.txt").string());
    EXPECT_FALSE(fs::exists(root_ / "old.txt"));
    EXPECT_EQ(read_file(root_ / "taken.txt"), "new content");

    // The root is refused even with a free name. The whole error is compared, so its text, which
    // carries the entry's name "acct", must stay as it is.
    auto root = run(storage_->rename_entry(*root_entry_, "x", cloudapi::vfs::provider::NameTaken::MustBeFree));
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error(), cloudapi::kit::CoreError(ErrorKind::NotFound,
                                                "rename file acct parent not found"));

    // MustBeFree concerns the target name only; a source that does not exist fails separately,
    // with kind Io.
    auto missing = run(storage_->rename_entry(file_at("gone"), "y", cloudapi::vfs::provider::NameTaken::MustBeFree));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

TEST_F(LocalFsFolders, MoveChangesTheIdAndTheRootHasNoName) {
    write_file(root_ / "f.txt", "x");
    fs::create_directories(root_ / "dest");
    auto entry = file_at("f.txt");
    // The target name is passed separately from the entry, so keeping the name means passing the
    // entry's own one. As with a rename, the id of the entry follows the file.
    ASSERT_TRUE(run(storage_->move_entry(entry, folder_at("dest"), (entry).get_name(), cloudapi::vfs::provider::NameTaken::MustBeFree)));
    EXPECT_EQ(entry.get_id(), (root_ / "dest" / "f.txt").string());
    EXPECT_TRUE(fs::exists(root_ / "dest" / "f.txt"));

    // Refused although a target name is passed along, so this error is about the source path and
    // not about that argument.
    auto root = run(storage_->move_entry(*root_entry_, folder_at("dest"), (*root_entry_).get_name(), cloudapi::vfs::provider::NameTaken::MustBeFree));
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error(), cloudapi::kit::CoreError(ErrorKind::NotFound, "file_name not found"));

    fs::create_directories(base_ / "outside");
    auto outside = cloudapi::vfs::entry::Entry::make(
        cloudapi::vfs::entry::EntryAttr::make((base_ / "outside").string(), "o", FileType::Directory),
        *storage_);
    // The target folder exists on disk but lies outside the root. A refused move must leave the
    // source where it was.
    auto refused = run(storage_->move_entry(file_at("dest/f.txt"), outside, (file_at("dest/f.txt")).get_name(), cloudapi::vfs::provider::NameTaken::MustBeFree));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(fs::exists(root_ / "dest" / "f.txt"));
}

// A copy goes into new files only: a file of the same name is refused and
// keeps its bytes, inside a copied folder too.
TEST_F(LocalFsFolders, CopyRefusesTakenFilesCopiesTreesAndMovesTheId) {
    write_file(root_ / "f.txt", "fresh");
    // Longer than the new content on purpose: 5 bytes written over these 16 would leave a visible
    // tail, and a truncated file would show as well.
    write_file(root_ / "dest" / "f.txt", "stale and longer");
    auto file = file_at("f.txt");
    auto refused = run(storage_->copy_entry(file, folder_at("dest")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::AlreadyExists);
    EXPECT_EQ(read_file(root_ / "dest" / "f.txt"), "stale and longer");
    // The id moves only with a copy that succeeded; after a refusal the entry still names its
    // source.
    EXPECT_EQ(file.get_id(), (root_ / "f.txt").string());

    fs::create_directories(root_ / "fresh");
    ASSERT_TRUE(run(storage_->copy_entry(file, folder_at("fresh"))));
    EXPECT_EQ(read_file(root_ / "fresh" / "f.txt"), "fresh");
    EXPECT_EQ(read_file(root_ / "f.txt"), "fresh");
    // After the copy the entry stands for the new file, not for the source, which keeps its
    // content. A caller that still needs the source has to make another entry for it.
    EXPECT_EQ(file.get_id(), (root_ / "fresh" / "f.txt").string());

    write_file(root_ / "tree" / "a.txt", "A");
    write_file(root_ / "tree" / "deep" / "b.txt", "B");
    auto tree = folder_at("tree");
    ASSERT_TRUE(run(storage_->copy_entry(tree, folder_at("fresh"))));
    EXPECT_EQ(read_file(root_ / "fresh" / "tree" / "a.txt"), "A");
    EXPECT_EQ(read_file(root_ / "fresh" / "tree" / "deep" / "b.txt"), "B");
    EXPECT_EQ(tree.get_id(), (root_ / "fresh" / "tree").string());

    // The folder "dest/tree" exists already, with one of the files the copy would write.
    write_file(root_ / "dest" / "tree" / "a.txt", "old A");
    // Needs a new entry, because the id of `tree` now names the copy below "fresh".
    auto again = run(storage_->copy_entry(folder_at("tree"), folder_at("dest")));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ErrorKind::AlreadyExists);
    EXPECT_EQ(read_file(root_ / "dest" / "tree" / "a.txt"), "old A");
}

TEST_F(LocalFsFolders, CopyFailsForAVanishedSourceAndIntoItself) {
    fs::create_directories(root_ / "dest");
    auto gone = file_at("gone.txt");
    auto copied = run(storage_->copy_entry(gone, folder_at("dest")));
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(gone.get_id(), (root_ / "gone.txt").string());

    write_file(root_ / "loop" / "x", "x");
    auto loop = folder_at("loop");
    // A folder copied into itself could keep finding its own copy and never end. The missing
    // loop/loop shows that the refusal comes before the target folder is created.
    auto into_itself = run(storage_->copy_entry(loop, loop));
    ASSERT_FALSE(into_itself);
    EXPECT_EQ(into_itself.error().kind(), ErrorKind::InvalidInput);
    EXPECT_FALSE(fs::exists(root_ / "loop" / "loop"));

    // A file copied onto itself keeps its content.
    auto x = file_at("loop/x");
    // Source and target are the same path here, so opening the target with truncation would lose
    // the content before it was read.
    auto onto_itself = run(storage_->copy_entry(x, folder_at("loop")));
    ASSERT_FALSE(onto_itself);
    EXPECT_EQ(read_file(root_ / "loop" / "x"), "x");

    ::mkfifo((root_ / "pipe").c_str(), 0600);
    // Opening a pipe for reading waits until something writes to it, so the type has to be checked
    // before the open or this test would hang.
    auto pipe = run(storage_->copy_entry(file_at("pipe"), folder_at("dest")));
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.error().kind(), ErrorKind::NotRegulaFile);
}

TEST_F(LocalFsFolders, SpaceInfoOfTheDiskOrZeros) {
    auto space = run(storage_->get_space_info(*root_entry_));
    ASSERT_TRUE(space);
    EXPECT_GT(space->total, 0u);
    // The two parts must add up exactly, so used space has to be derived from the same total and
    // free figures that are reported.
    EXPECT_EQ(space->used + space->free, space->total);

    // A folder that cannot be measured is a success with all values at their defaults, so callers
    // cannot tell it from a disk that reports zeros.
    auto missing = run(storage_->get_space_info(folder_at("missing")));
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, cloudapi::vfs::provider::SpaceInfo{});
}

TEST_F(LocalFsFolders, IdentityAndDownloadUrl) {
    // There is no download address to hand out for this storage's root; the message shows the path
    // of the entry, "/", and not its folder on disk.
    auto url = run(storage_->get_download_url(*root_entry_));
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), cloudapi::kit::CoreError(ErrorKind::NotFound,
                                               "get download url for / not found"));
    EXPECT_EQ(storage_->api_name(), "LocalFsAPI");
    EXPECT_EQ(storage_->user_name(), root_.string());
    EXPECT_EQ(storage_->storage_kind(), 0);
    EXPECT_EQ(storage_->hash_kind(), 3);
    EXPECT_TRUE(storage_->is_cloud_account() && storage_->skip_account_sync() &&
                storage_->bypass_dir_cache() && storage_->is_local() &&
                storage_->supports_copy() && storage_->supports_login_reload() &&
                storage_->supports_random_write());
    EXPECT_FALSE(storage_->is_search() || storage_->supports_search() ||
                 storage_->supports_offline_download() || storage_->file_report_flag() ||
                 storage_->account_report_flag() || storage_->is_deprecated() ||
                 storage_->supports_cloud_events() || storage_->reget_download_url_on_error() ||
                 storage_->is_cloud_event_listener_running());
    EXPECT_TRUE(storage_->debug_text().starts_with("LocalFsAPI { root: \"" + root_.string()));
}

TEST_F(LocalFsFolders, CopiesShareSettingsAndTables) {
    // The clone is a second object over the same state: a setting made through one is seen through
    // the other, and a file opened through one can be found and closed through the other. Code
    // that clones the storage must not expect its own settings.
    auto copy = storage_->clone_box();
    cloudapi::vfs::provider::CloudAPIDownloaderConfig config;
    config.max_download_threads = 7;
    copy->set_downloader_config(config);
    EXPECT_EQ(storage_->downloader_config().max_download_threads, 7);

    auto made = run(copy->create_file(*root_entry_, "shared.bin", 42, 0x102, false));
    ASSERT_TRUE(made);
    EXPECT_NE(storage_->open_handle(42), nullptr);
    ASSERT_TRUE(run(storage_->close_file(**made, 42)));

    // Sharing stops at clones. This storage, rooted at "/", still has the default settings
    // although the account above was set to 7 threads.
    auto defaults = cloudapi::storages::get_local_fs_api();
    EXPECT_EQ(defaults->api_user(), "/");
    EXPECT_TRUE(defaults->is_same_api("LocalFsAPI", "/"));
    EXPECT_EQ(defaults->downloader_config(), cloudapi::vfs::provider::CloudAPIDownloaderConfig{});
}

}  // namespace
