// chmod on a drive, through the running service and real mounts of the
// whole tree: "777" for others and "750" for its owner alone. A local-folder
// account keeps each mode on the disk file (programs made or unpacked there
// run, a file closed to others stays closed, copies keep their modes, and a
// restart shows them again); a WebDAV account keeps no mode, and chmod there
// answers success and changes nothing stored.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/api_service.hpp"
#include "support/eventually.hpp"
#include "support/fuse_mounts.hpp"
#include "support/normal_user.hpp"
#include "support/served_account.hpp"
#include "support/shell_command.hpp"
#include "support/text_files.hpp"
#include "support/webdav_servers.hpp"

namespace {

namespace fs = std::filesystem;
using api_test::RunningService;
using cloudapi::testing::MountDir;
using cloudapi::testing::NormalUser;
using cloudapi::testing::WebDavTestServer;
using cloudapi::testing::eventually;
using cloudapi::testing::fuse_usable;
using cloudapi::testing::shell_quoted;
using cloudapi::testing::shell_with_timeout;
using cloudapi::testing::write_file;

// Wraps text in single quotes for sh. A single quote can't be escaped inside such a string, so
// each one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
// in_folder relies on this because rows carry their own quotes, as in stat -c '%n %a'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The permission bits of a file on disk, -1 when it is missing.
int disk_mode(const fs::path& path) {
    struct stat st {};
    // lstat reads a link itself and not what it leads to, so the rows about links name the target
    // file as the path to check.
    if (::lstat(path.c_str(), &st) != 0) return -1;
    // The mask drops the file type but keeps setuid, setgid and sticky, so a stray special bit
    // also fails a comparison with, say, 0755.
    return static_cast<int>(st.st_mode & 07777);
}

// Returns one [[mount_points]] entry; SetUp joins two of them into one text. The arguments go in
// unescaped, so they must hold no double quote or backslash.
std::string mount_table(const std::string& name, const fs::path& point, const std::string& permission) {
    return "\n[[mount_points]]\nname = \"" + name + "\"\nsource_path = \"/\"\nmount_point = \"" + point.string() +
           "\"\nread_only = false\nuid = 0\ngid = 0\npermission = \"" + permission +
           "\"\nlocal_mount = true\nauto_mount = true\n";
}

// Both tests build their service and mount folders from this one name, so each must clear what the
// other left.
const std::string kName = "drive_chmod";
const std::string kScript = "#!/bin/sh\necho ran\n";

// The service with "/dav" (apache2) and "/local" (a folder beside the data
// folder) mounted twice; files made on disk before it starts, a tar archive
// and a folder to copy from outside the drive.
class DriveChmod : public ::testing::Test {
protected:
    // The skips come before anything is created. TearDown still runs after a skip, with the
    // service pointer empty. The disk files and the saved accounts must be in place before
    // start(), which waits until one of those files shows on the drive.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "another local user and a drive need root";
        if (!fuse_usable()) GTEST_SKIP() << "FUSE mounts cannot be made here";
        user_ = cloudapi::testing::normal_user();
        if (!user_) GTEST_SKIP() << "no normal user could be made";
        try {
            dav_ = std::make_unique<WebDavTestServer>(WebDavTestServer::Kind::Apache);
        } catch (const std::exception& error) {
            GTEST_SKIP() << "no apache2 WebDAV server: " << error.what();
        }
        // What the service creates gets the mode the usual umask gives.
        ::umask(022);
        // TAVRIN_HOME must be set, since a path can't be built from a null pointer.
        const fs::path top = fs::path(std::getenv("TAVRIN_HOME"));
        open_ = top / (kName + "-mnt");
        own_ = top / (kName + "-own");
        // Both mounts show the same tree from "/" and differ only in name, place and permission,
        // so one file can be looked at under "777" and under "750".
        service_ = std::make_unique<RunningService>(kName, mount_table("open", open_, "777") +
                                                               mount_table("own", own_, "750"));
        open_mount_ = std::make_unique<MountDir>(open_);
        own_mount_ = std::make_unique<MountDir>(own_);
        local_ = service_->beside("files");
        outside_ = service_->beside("outside");
        // Leftovers of an earlier run would make create_symlink below throw, as it doesn't replace
        // an existing link.
        fs::remove_all(local_);
        fs::remove_all(outside_);
        fs::create_directories(local_ / "folder");
        for (const char* name : {"secret.txt", "closed.txt", "wide.txt"}) write_file(local_ / name, name);
        fs::permissions(local_ / "wide.txt", fs::perms(0644));
        write_file(outside_ / "beyond.txt", "beyond");
        fs::permissions(outside_ / "beyond.txt", fs::perms(0644));
        // This link leads to a file beside the account's folder, not under it; the row expecting a
        // refusal needs that.
        fs::create_symlink(outside_ / "beyond.txt", local_ / "beyond");
        write_file(local_ / "inside.txt", "inside");
        fs::permissions(local_ / "inside.txt", fs::perms(0644));
        // The relative target is resolved from the link's own folder, so this link stays inside
        // the account.
        fs::create_symlink("inside.txt", local_ / "near");
        fs::create_directories(outside_ / "tool");
        write_file(outside_ / "tool" / "run", kScript);
        write_file(outside_ / "tool" / "notes.txt", "notes");
        fs::permissions(outside_ / "tool" / "run", fs::perms(0755));
        fs::permissions(outside_ / "tool" / "notes.txt", fs::perms(0600));
        // With -C the archive stores names as tool/run, so unpacking into local/unpacked gives
        // local/unpacked/tool/run. A failed assertion here ends SetUp and the test body is not
        // run.
        ASSERT_EQ(shell_with_timeout("tar cf " + shell_quoted(outside_ / "tool.tar") + " -C " +
                                     shell_quoted(outside_) + " tool")
                      .first,
                  0);
        fs::create_directories(outside_ / "src");
        write_file(outside_ / "src" / "prog", kScript);
        write_file(outside_ / "src" / "shared.txt", "shared");
        // 0750 and 0604 are not what umask 022 gives a new file or program (0644, 0755), so a copy
        // that shows them must have carried the mode over.
        fs::permissions(outside_ / "src" / "prog", fs::perms(0750));
        fs::permissions(outside_ / "src" / "shared.txt", fs::perms(0604));
        dav_->write_file("kept.txt", "kept");
        cloudapi::testing::save_webdav_and_local_accounts(service_->home(), *dav_, local_);
        start();
    }

    // The output is added to the report while the service still exists; run() is checked because
    // SetUp may end before the start. The folders go last, after the service that serves them, and
    // the error_code form keeps a failed removal from throwing.
    void TearDown() override {
        if (service_ && service_->run() != nullptr && HasFailure()) {
            ADD_FAILURE() << "the service's output:\n" << service_->run()->output();
        }
        own_mount_.reset();
        open_mount_.reset();
        service_.reset();
        std::error_code error;
        fs::remove_all(local_, error);
        fs::remove_all(outside_, error);
    }

    // Used by SetUp and again after the restart. A mounted drive may not list the account yet, so
    // the second wait looks for a known file through the drive; only then can commands rely on
    // local/.
    void start() {
        service_->start();
        ASSERT_TRUE(eventually([&] { return cloudapi::testing::mounted(open_) && cloudapi::testing::mounted(own_); },
                               std::chrono::seconds(60)))
            << service_->run()->output();
        ASSERT_TRUE(eventually([&] { return fs::exists(open_ / "local" / "secret.txt"); }, std::chrono::seconds(60)));
    }

    // The command run by sh in the folder `in`, standard error merged.
    static std::pair<int, std::string> in_folder(const fs::path& in, const std::string& command) {
        // The braces make 2>&1 cover the whole command, not just its last part, and a failed cd
        // runs nothing. The pair holds the exit code and the output.
        return shell_with_timeout("sh -c " + quoted("cd " + shell_quoted(in) + " && { " + command + "; } 2>&1"));
    }

    // Only the one program after -- runs as the other user. In as_other("cat f") + "; echo exit
    // $?" the echo belongs to the outer shell, which is still root, and prints the status runuser
    // passes on. user_ must be set, which SetUp ensures by skipping otherwise.
    std::string as_other(const std::string& command) const {
        return "runuser -u " + user_->name + " -- " + command;
    }

    std::optional<NormalUser> user_;
    std::unique_ptr<WebDavTestServer> dav_;
    std::unique_ptr<RunningService> service_;
    std::unique_ptr<MountDir> open_mount_;
    std::unique_ptr<MountDir> own_mount_;
    fs::path open_;
    fs::path own_;
    // The disk folder behind "/local". Modes are read here directly, past the drive, to tell what
    // is stored from what is shown.
    fs::path local_;
    fs::path outside_;
};

struct Row {
    std::string what;
    // Which mount the command runs in.
    bool own_mount = false;
    std::string command;
    // Its whole output (it must also exit 0).
    std::string shown;
    // Files whose mode on disk is then expected: a path and its mode.
    std::vector<std::pair<fs::path, int>> on_disk;
};

TEST_F(DriveChmod, ALocalFolderKeepsEachModeOnDiskAndACloudAccountAnswersWithoutChange) {
    const fs::path share_file = dav_->share() / "kept.txt";
    const int share_mode = disk_mode(share_file);
    // disk_mode gives -1 for a missing file; without this check, a file missing both now and later
    // would compare equal and pass.
    ASSERT_GE(share_mode, 0);
    const std::string tar = shell_quoted(outside_ / "tool.tar");
    const std::string src = shell_quoted(outside_ / "src");
    // Rows run in order on one drive, and the second reuses run.sh from the first. A file made by
    // printf gets 666 less umask 022, so 644, and chmod +x makes it 755. stat prints mode 000 as
    // 0. Where a command is meant to fail, the closing echo makes the row exit 0 and puts the real
    // status in the output. Under the "750" mount, 777 is shown as 777 & 750 = 750 while the disk
    // keeps 0777.
    const std::vector<Row> rows = {
        {"chmod +x of a script made on the drive, run at once", false,
         "printf '#!/bin/sh\\necho ran\\n' > local/run.sh && stat -c %a local/run.sh && chmod +x local/run.sh && "
         "stat -c %a local/run.sh && ./local/run.sh",
         "644\n755\nran\n", {{local_ / "run.sh", 0755}}},
        {"a program written over keeps its mode", false,
         "chmod 750 local/run.sh && printf '#!/bin/sh\\necho again\\n' > local/run.sh && stat -c %a local/run.sh && "
         "./local/run.sh",
         "750\nagain\n", {{local_ / "run.sh", 0750}}},
        {"chmod 600, and another user cannot read it", false,
         "chmod 600 local/secret.txt && stat -c %a local/secret.txt && " + as_other("cat local/secret.txt") +
             "; echo exit $?",
         "600\ncat: local/secret.txt: Permission denied\nexit 1\n", {{local_ / "secret.txt", 0600}}},
        {"chmod 000 shows 000", false,
         "chmod 000 local/closed.txt && stat -c %a local/closed.txt && " + as_other("cat local/closed.txt") +
             "; echo exit $?",
         "0\ncat: local/closed.txt: Permission denied\nexit 1\n", {{local_ / "closed.txt", 0}}},
        {"chmod 700 of a folder, and another user cannot list it", false,
         "chmod 700 local/folder && stat -c %a local/folder && " + as_other("ls local/folder") + "; echo exit $?",
         "700\nls: cannot open directory 'local/folder': Permission denied\nexit 2\n", {{local_ / "folder", 0700}}},
        {"tar x of an archive with a program", false,
         "mkdir local/unpacked && tar xf " + tar +
             " -C local/unpacked && stat -c '%n %a' local/unpacked/tool/run local/unpacked/tool/notes.txt && "
             "./local/unpacked/tool/run",
         "local/unpacked/tool/run 755\nlocal/unpacked/tool/notes.txt 600\nran\n",
         {{local_ / "unpacked" / "tool" / "run", 0755}, {local_ / "unpacked" / "tool" / "notes.txt", 0600}}},
        {"cp -p keeps the modes", false,
         "mkdir local/copied && cp -p " + src + "/prog " + src +
             "/shared.txt local/copied/ && stat -c '%n %a' local/copied/prog local/copied/shared.txt",
         "local/copied/prog 750\nlocal/copied/shared.txt 604\n",
         {{local_ / "copied" / "prog", 0750}, {local_ / "copied" / "shared.txt", 0604}}},
        {"rsync -a keeps the modes", false,
         "rsync -a " + src + "/ local/synced/ && stat -c '%n %a' local/synced/prog local/synced/shared.txt",
         "local/synced/prog 750\nlocal/synced/shared.txt 604\n",
         {{local_ / "synced" / "prog", 0750}, {local_ / "synced" / "shared.txt", 0604}}},
        {"install -m 755", false,
         "install -m 755 " + src + "/shared.txt local/installed && stat -c %a local/installed",
         "755\n", {{local_ / "installed", 0755}}},
        {"a file made under umask 077 is its owner's", false,
         "(umask 077 && echo own > local/own.txt) && stat -c %a local/own.txt", "600\n", {{local_ / "own.txt", 0600}}},
        {"mkdir -m 700", false, "mkdir -m 700 local/private && stat -c %a local/private", "700\n",
         {{local_ / "private", 0700}}},
        {"cp without -p keeps a program runnable", false,
         "cp " + src + "/prog local/plain-prog && stat -c %a local/plain-prog && ./local/plain-prog", "750\nran\n",
         {{local_ / "plain-prog", 0750}}},
        {"chmod of a link inside the account changes what it leads to", false,
         "chmod 640 local/near && stat -L -c %a local/near", "640\n",
         {{local_ / "inside.txt", 0640}}},
        {"chmod of a link out of the account is refused", false, "chmod 600 local/beyond; echo exit $?",
         "chmod: changing permissions of 'local/beyond': Permission denied\nexit 1\n",
         {{outside_ / "beyond.txt", 0644}}},
        {"chmod 777 under a \"750\" mount is shown no wider than the mount", true,
         "chmod 777 local/wide.txt && stat -c %a local/wide.txt", "750\n", {{local_ / "wide.txt", 0777}}},
        {"chmod on a WebDAV file answers 0 and changes nothing", false,
         "chmod 600 dav/kept.txt && stat -c %a dav/kept.txt && cat dav/kept.txt", "777\nkept",
         {{share_file, share_mode}}},
    };
    // EXPECT rather than ASSERT lets the later rows run after a failure; row.what tells which one
    // failed.
    for (const auto& row : rows) {
        const auto [code, out] = in_folder(row.own_mount ? own_ : open_, row.command);
        EXPECT_EQ(code, 0) << row.what << ": " << out;
        EXPECT_EQ(out, row.shown) << row.what;
        for (const auto& [path, mode] : row.on_disk) {
            EXPECT_EQ(disk_mode(path), mode) << row.what << ": " << path;
        }
    }
    // Read from the server's own folder, since the row's cat shows only the drive's view.
    EXPECT_EQ(cloudapi::testing::read_file(share_file), "kept");
}

// The mode is the disk file's: after a restart the drive shows it at once
// and the program still runs.
TEST_F(DriveChmod, AModeSetOnTheDriveIsShownAgainAfterARestart) {
    // 750 and 640 differ from the 755 and 644 that defaults would give, so seeing them after the
    // restart means they were kept.
    const auto [code, out] = in_folder(
        open_, "printf '#!/bin/sh\\necho ran\\n' > local/run.sh && chmod 750 local/run.sh && chmod 640 local/secret.txt");
    ASSERT_EQ(code, 0) << out;
    EXPECT_EQ(service_->stop(), 0) << service_->run()->output();
    // start() waits for the drive to be mounted, and the old mount would satisfy that at once, so
    // it must be gone first.
    ASSERT_TRUE(eventually([&] { return !cloudapi::testing::mounted(open_); }, std::chrono::seconds(60)));
    start();
    // Running the script as well shows that the execute bit works through the new mount and is not
    // merely reported.
    const auto [again, shown] = in_folder(open_, "stat -c '%n %a' local/run.sh local/secret.txt && ./local/run.sh");
    EXPECT_EQ(again, 0) << shown;
    EXPECT_EQ(shown, "local/run.sh 750\nlocal/secret.txt 640\nran\n");
    EXPECT_EQ(disk_mode(local_ / "run.sh"), 0750);
}

}  // namespace
