// A WebDAV account of a real server mounted as a folder and used with
// ordinary tools: listing, reading and copying out byte for byte, making
// folders, renaming, moving and removing.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "drives/mount.hpp"
#include "vfs/fs/create.hpp"
#include "vfs/fs/delete.hpp"
#include "vfs/fs_listing.hpp"
#include "support/fuse_mounts.hpp"
#include "support/text_files.hpp"
#include "support/webdav_servers.hpp"
#include "kit/runtime.hpp"
#include "kit/vpath.hpp"
#include "vfs/virtual_file_system.hpp"
#include "webdav_test_support.hpp"

namespace cloudapi::testing {

using cloudapi::kit::VPath;
using cloudapi::kit::block_on;
using cloudapi::settings::MountOptions;
using cloudapi::vfs::VirtualFileSystem;
using cloudapi::vfs::get_file_system;
using cloudapi::vfs::fs::create_dir_with_api;
using cloudapi::vfs::fs::remove_api_entry;

namespace {

namespace fs = std::filesystem;

// The quotes keep a name with spaces, such as "cloud file.bin", one argument for the shell. The
// path must not contain a single quote itself.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A command's exit status and standard output.
std::pair<int, std::string> shell(const std::string& command) {
    std::string out;
    // A hung mount fails the test instead of hanging it.
    std::FILE* pipe = ::popen(("timeout 60 " + command).c_str(), "r");
    // A status of -1 stands for a command that could not be started or, further down, one that did
    // not exit normally.
    if (pipe == nullptr) return {-1, out};
    std::array<char, 4096> chunk{};
    std::size_t n = 0;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
    // The output is read to its end before this wait. Waiting first could block for good, with the
    // command stuck writing to a full pipe.
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class WebDavMount : public ::testing::TestWithParam<WebDavTestServer::Kind> {
protected:
    void SetUp() override {
        // TearDown still runs after a skip or a failed assertion here, so it may find the members
        // below unset.
        if (::access("/dev/fuse", R_OK | W_OK) != 0 || ::geteuid() != 0) GTEST_SKIP() << "no FUSE here";
        server_.emplace(GetParam());
        account_.emplace(server_->url(), server_->user(), server_->password());
        // The files are placed in the served folder before the mount exists, so the first listing
        // must get them from the server.
        server_->make_folder("docs");
        server_->write_file("docs/cloud file.bin", cloud_);
        server_->write_file("note.txt", "hello over webdav\n");
        file_system_ = get_file_system();
        // The account has to be in the file system under /webdav before mounting, because the
        // mount options name that path as their source.
        auto added = block_on(create_dir_with_api(*file_system_, "/webdav", account_->shared()));
        ASSERT_TRUE(added) << added.error().display();
        mount_point_ = cloudapi::testing::in_process_mount_folder(std::string("mnt-") + kind_name(GetParam()));
        MountOptions options;
        options.name = "webdav";
        options.source_path = "/webdav";
        options.mount_point = mount_point_.string();
        options.local_mount = true;
        auto mounted = drives::mount_winfsp(host_, options);
        ASSERT_TRUE(mounted) << mounted.error().display();
        // Set after the mount has succeeded, so that TearDown does not unmount something that was
        // never mounted.
        mounted_ = true;
    }

    void TearDown() override {
        // Taking down runs against the order of setting up: the mount goes first while the entry
        // behind it still works, then the entry, then the account, and last the server it talks
        // to.
        if (mounted_) drives::unmount_winfsp(host_, mount_point_.string());
        if (file_system_) {
            block_on(remove_api_entry(*file_system_, "/", "webdav"));
            // Both server kinds use the path /webdav, so what is kept by path below it is dropped
            // along with the entry.
            file_system_->entries_by_path.remove_below(VPath("/webdav"));
        }
        account_.reset();
        server_.reset();
    }

    // The size is 5242979 bytes. The odd 99 at the end makes the last block a partial one, so a
    // wrong length or a lost tail shows up in the comparison.
    const std::string cloud_ = pattern_content((5u << 20) + 99);
    // Held as optionals so that SetUp can skip before a server is started and TearDown can end
    // them in a chosen order.
    std::optional<WebDavTestServer> server_;
    std::optional<RegisteredWebDav> account_;
    std::shared_ptr<VirtualFileSystem> file_system_;
    drives::DriveHost host_;
    fs::path mount_point_;
    bool mounted_ = false;
};

TEST_P(WebDavMount, ToolsReadWriteAndChangeTheServersFiles) {
    const fs::path& share = server_->share();
    const std::string& cloud = cloud_;
    const fs::path mnt = mount_point_;

    // ls sorts the names, and the whole output is compared, so an extra entry in the mount's root
    // fails too.
    EXPECT_EQ(shell("ls -1 " + quoted(mnt)).second, "docs\nnote.txt\n");
    EXPECT_EQ(shell("cat " + quoted(mnt / "note.txt")).second, "hello over webdav\n");
    const fs::path out = mount_point_.parent_path() / "copied-out.bin";
    ASSERT_EQ(shell("cp " + quoted(mnt / "docs" / "cloud file.bin") + " " + quoted(out)).first, 0);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of content.
    EXPECT_TRUE(read_file(out) == cloud);

    // A new file copied in reads back whole through the mount while its
    // upload waits in the queue.
    const fs::path in = mount_point_.parent_path() / "copied-in.bin";
    write_file(in, cloud.substr(0, 100001));
    ASSERT_EQ(shell("cp " + quoted(in) + " " + quoted(mnt / "docs" / "new.bin")).first, 0);
    EXPECT_TRUE(read_file(mnt / "docs" / "new.bin") == read_file(in));

    // From here on the served folder is checked as soon as each tool returns. Making, moving and
    // removing must have reached the server by then, unlike the copied file's upload.
    ASSERT_EQ(shell("mkdir " + quoted(mnt / "made")).first, 0);
    EXPECT_TRUE(fs::is_directory(share / "made"));
    ASSERT_EQ(shell("mv " + quoted(mnt / "note.txt") + " " + quoted(mnt / "made" / "moved.txt")).first, 0);
    EXPECT_EQ(read_file(share / "made" / "moved.txt"), "hello over webdav\n");
    EXPECT_FALSE(fs::exists(share / "note.txt"));
    // The move before this one changed the folder and the name together; this one changes the name
    // within the same folder.
    ASSERT_EQ(shell("mv " + quoted(mnt / "made" / "moved.txt") + " " + quoted(mnt / "made" / "renamed.txt")).first, 0);
    EXPECT_EQ(read_file(share / "made" / "renamed.txt"), "hello over webdav\n");
    ASSERT_EQ(shell("rm " + quoted(mnt / "made" / "renamed.txt")).first, 0);
    EXPECT_FALSE(fs::exists(share / "made" / "renamed.txt"));
    // rmdir refuses a folder that is not empty, so the mount must already have taken note of the
    // removal above.
    ASSERT_EQ(shell("rmdir " + quoted(mnt / "made")).first, 0);
    EXPECT_FALSE(fs::exists(share / "made"));
}

// The kind's name becomes part of the test's name, so it may hold just letters, digits and
// underscores and must differ between kinds.
INSTANTIATE_TEST_SUITE_P(Servers, WebDavMount,
                         ::testing::Values(WebDavTestServer::Kind::Apache, WebDavTestServer::Kind::Rclone),
                         [](const auto& info) { return std::string(kind_name(info.param)); });

}  // namespace
}  // namespace cloudapi::testing
