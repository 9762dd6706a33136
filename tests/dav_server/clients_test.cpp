// Everyday WebDAV clients against the share: rclone (copy and mount) and
// davfs2 carry a tree of awkward names up and back byte for byte, and
// cadaver runs a scripted session.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/served_account.hpp"

#include "dav_server/awkward_tree.hpp"
#include "dav_server/dav_service.hpp"

namespace dav_test {
namespace {

std::string rclone_env(const DavService& service) {
    const auto obscured = run_command("rclone obscure " + shell_quoted(service.device_token()));
    std::string password = obscured.output;
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    return "RCLONE_CONFIG_TV_TYPE=webdav RCLONE_CONFIG_TV_VENDOR=other RCLONE_CONFIG_TV_URL=" +
           shell_quoted(service.url()) + " RCLONE_CONFIG_TV_USER=any RCLONE_CONFIG_TV_PASS=" + shell_quoted(password) +
           " ";
}

TEST(DavClients, RcloneCopiesAwkwardNamesBothWays) {
    if (run_command("command -v rclone").exit_code != 0) GTEST_SKIP() << "rclone is not installed";
    DavService service("rclone");
    service.start();
    const fs::path source = service.home() / "rclone-source";
    const fs::path back = service.home() / "rclone-back";
    const auto files = awkward_tree();
    write_tree(source, files);
    const std::string env = rclone_env(service);

    const auto up = run_command(env + "rclone copy --config /dev/null " + shell_quoted(source.string()) + " tv:local/up");
    ASSERT_EQ(up.exit_code, 0) << up.output;
    const auto down = run_command(env + "rclone copy --config /dev/null tv:local/up " + shell_quoted(back.string()));
    ASSERT_EQ(down.exit_code, 0) << down.output;
    EXPECT_EQ(tree_of(back), files);

    // The uploads reach the account's folder with the same bytes, under
    // the names as written (a local folder holds every name).
    EXPECT_EQ(settled_tree(service.folder() / "up", files), files);

    const auto check = run_command(env + "rclone check --config /dev/null " + shell_quoted(source.string()) +
                                   " tv:local/up");
    EXPECT_EQ(check.exit_code, 0) << check.output;
}

// Unmounts the folder when the test ends, however it ends, so that a
// failed check leaves no mount behind.
class MountGuard {
public:
    MountGuard(fs::path folder, std::string command) : folder_(std::move(folder)), command_(std::move(command)) {}
    MountGuard(const MountGuard&) = delete;
    MountGuard& operator=(const MountGuard&) = delete;
    ~MountGuard() {
        if (cloudapi::testing::mounted(folder_)) run_command(command_ + " " + shell_quoted(folder_.string()));
    }

private:
    fs::path folder_;
    std::string command_;
};

bool wait_until_mounted(const fs::path& folder) {
    for (int i = 0; i < 600; ++i) {
        if (cloudapi::testing::mounted(folder)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Copies the awkward tree into a mounted folder of the share, reads it
// back through the mount, and checks what reached the account's folder.
void carry_tree_through_mount(const DavService& service, const fs::path& source, const fs::path& mounted,
                              const std::string& folder_name) {
    const auto files = awkward_tree();
    write_tree(source, files);
    const auto copied = run_command("cp -r " + shell_quoted(source.string()) + "/. " + shell_quoted(mounted.string()));
    ASSERT_EQ(copied.exit_code, 0) << copied.output;
    EXPECT_EQ(tree_of(mounted), files);
    EXPECT_EQ(settled_tree(service.folder() / folder_name, files), files);
}

TEST(DavClients, RcloneMountCarriesAwkwardNames) {
    if (run_command("command -v rclone && command -v fusermount3").exit_code != 0 || !fs::exists("/dev/fuse")) {
        GTEST_SKIP() << "rclone or FUSE is missing";
    }
    DavService service("rclone-mount");
    service.start();
    ASSERT_EQ(http_request(service.port(), "MKCOL", "/dav/local/rmount", {{"Authorization", service.authorization()}})
                  .status,
              201);
    const fs::path mnt = service.home() / "rclone-mnt";
    fs::create_directories(mnt);
    const auto mount = run_command(rclone_env(service) + "rclone mount --config /dev/null --daemon tv:local/rmount " +
                                   shell_quoted(mnt.string()));
    const MountGuard guard(mnt, "fusermount3 -u -z");
    ASSERT_EQ(mount.exit_code, 0) << mount.output;
    ASSERT_TRUE(wait_until_mounted(mnt));
    carry_tree_through_mount(service, service.home() / "rclone-mount-source", mnt, "rmount");
}

TEST(DavClients, Davfs2MountCarriesAwkwardNames) {
    if (run_command("command -v mount.davfs").exit_code != 0 || !fs::exists("/dev/fuse")) {
        GTEST_SKIP() << "davfs2 or FUSE is missing";
    }
    DavService service("davfs2");
    service.start();
    ASSERT_EQ(http_request(service.port(), "MKCOL", "/dav/local/dmount", {{"Authorization", service.authorization()}})
                  .status,
              201);
    // Beside the data folder, which only the service's user may enter.
    const fs::path work = service.home().string() + "-davfs2";
    const fs::path mnt = work / "mnt";
    fs::create_directories(mnt);
    // mount.davfs works in its cache as the unprivileged user davfs2.
    const auto make_cache = [&] {
        fs::remove_all(work / "cache");
        fs::create_directories(work / "cache");
        fs::permissions(work / "cache", fs::perms::all);
    };
    make_cache();
    const std::string url = service.url() + "/local/dmount/";
    write_whole(work / "secrets", url + " any " + service.device_token() + "\n");
    fs::permissions(work / "secrets", fs::perms::owner_read | fs::perms::owner_write);
    write_whole(work / "davfs2.conf", "secrets " + (work / "secrets").string() + "\ncache_dir " +
                                          (work / "cache").string() + "\nuse_locks 1\n");
    const auto mount = run_command("mount.davfs -o conf=" + shell_quoted((work / "davfs2.conf").string()) + " " +
                                   shell_quoted(url) + " " + shell_quoted(mnt.string()));
    const MountGuard guard(mnt, "umount");
    ASSERT_EQ(mount.exit_code, 0) << mount.output;
    ASSERT_TRUE(wait_until_mounted(mnt));
    const auto files = awkward_tree();
    write_tree(work / "source", files);
    const auto copied =
        run_command("cp -r " + shell_quoted((work / "source").string()) + "/. " + shell_quoted(mnt.string()));
    ASSERT_EQ(copied.exit_code, 0) << copied.output;
    // davfs2 sends what it cached when the mount goes away.
    const auto unmounted = run_command("umount " + shell_quoted(mnt.string()));
    EXPECT_EQ(unmounted.exit_code, 0) << unmounted.output;
    EXPECT_EQ(settled_tree(service.folder() / "dmount", files), files);

    // A fresh mount with an empty cache reads the tree back from the share.
    make_cache();
    const auto again = run_command("mount.davfs -o conf=" + shell_quoted((work / "davfs2.conf").string()) + " " +
                                   shell_quoted(url) + " " + shell_quoted(mnt.string()));
    ASSERT_EQ(again.exit_code, 0) << again.output;
    ASSERT_TRUE(wait_until_mounted(mnt));
    // Each file is read by its name: davfs2's directory listing fails
    // (EINVAL) on some FUSE set-ups whatever the server.
    for (const auto& [relative, content] : files) EXPECT_EQ(read_whole(mnt / relative), content) << relative;
}

TEST(DavClients, CadaverScriptedSession) {
    if (run_command("command -v cadaver").exit_code != 0) GTEST_SKIP() << "cadaver is not installed";
    DavService service("cadaver");
    service.start();
    const fs::path work = service.home() / "cadaver";
    fs::create_directories(work);
    write_whole(work / ".netrc", "machine 127.0.0.1 login any password " + service.device_token() + "\n");
    fs::permissions(work / ".netrc", fs::perms::owner_read | fs::perms::owner_write);
    write_whole(work / "upload.txt", "cadaver content\n");
    write_whole(work / "script",
                "mkcol session\n"
                "cd session\n"
                "put upload.txt\n"
                "copy upload.txt ../copied.txt\n"
                "move upload.txt renamed.txt\n"
                "get renamed.txt fetched.txt\n"
                "lock renamed.txt\n"
                "unlock renamed.txt\n"
                "ls\n"
                "quit\n");
    const auto run = run_command("cd " + shell_quoted(work.string()) + " && HOME=" + shell_quoted(work.string()) +
                                 " cadaver " + shell_quoted(service.url() + "/local/") + " < script");
    EXPECT_EQ(read_whole(work / "fetched.txt"), "cadaver content\n") << run.output;
    EXPECT_NE(run.output.find("renamed.txt"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("failed"), std::string::npos) << run.output;
    const auto copied = http_request(service.port(), "GET", "/dav/local/copied.txt",
                                     {{"Authorization", service.authorization()}});
    EXPECT_EQ(copied.body, "cadaver content\n") << run.output;
}

}  // namespace
}  // namespace dav_test
