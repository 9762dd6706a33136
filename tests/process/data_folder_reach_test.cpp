// The data folder through every front door: with a local-folder account
// that covers it (a folder above it, and a second account whose folder is a
// symbolic link to that one, and a link inside the account that leads to
// the data folder), the drive mounted for others ("755"), the share, the
// API and the streams neither list it, nor read, write, make, delete or
// rename anything in it, nor carry anything into or out of it. Reading and
// listing through the drive are done by another local user; changes by the
// drive's owner, the service's own user, who may write there.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "storages/apilocalfile.hpp"
#include "support/eventually.hpp"
#include "support/executable_run.hpp"
#include "support/normal_user.hpp"
#include "support/served_account.hpp"
#include "support/shell_command.hpp"

namespace {

namespace fs = std::filesystem;
using cloudapi::testing::ExecutableRun;
using cloudapi::testing::NormalUser;
using cloudapi::testing::eventually;
using cloudapi::testing::shell_with_timeout;

// The checkout, found from this file's path as the compiler saw it.
const fs::path kCheckout =
    fs::absolute(fs::path(__FILE__).parent_path().parent_path().parent_path()).lexically_normal();

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The command run by sh (a time limit on the whole of it); its exit code
// and output.
std::pair<int, std::string> run_shell(const std::string& command) {
    return shell_with_timeout("sh -c " + quoted(command));
}

std::string bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// How a front door answers: a status code for HTTP, the reply and exit code
// of scripts/tavrin-api, the exit code of a program on the drive.
enum class Door { Http, Api, ApiResult, Drive };

// What a row expects: a refusal, or a listing that succeeds without the
// data folder's names.
enum class Expect { Refused, ListsWithout };

struct Row {
    std::string what;
    Door door;
    Expect expect;
    std::string command;
    // A path that must not exist afterwards (copied, moved or made).
    std::string absent;
    // What the refusal must say where the name is there but must not look
    // taken either (the status or the error), "" for any refusal.
    std::string says;
};

// A service whose data folder lies at "<top>/Orvanta/Tavrin2", with the
// local-folder accounts "/local" (top) and "/linked" (a link to top), the
// whole tree mounted at a folder others may reach, permission "755".
class DataFolderReach : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "another local user and a drive need root";
        user_ = cloudapi::testing::normal_user();
        if (!user_) GTEST_SKIP() << "no normal user could be made";
        top_ = fs::path(std::getenv("TAVRIN_HOME")) / "data_folder_reach";
        fs::remove_all(top_);
        home_ = top_ / "Orvanta" / "Tavrin2";
        fs::create_directories(home_);
        std::ofstream(top_ / "plain.txt") << "plain";
        std::ofstream(top_ / "Orvanta" / "other.txt") << "other";
        std::ofstream(top_ / "private.txt") << "private";
        fs::permissions(top_ / "private.txt", fs::perms::owner_read | fs::perms::owner_write);
        fs::create_directory(top_ / "folder");
        fs::create_directory_symlink(home_, top_ / "shortcut");
        linked_ = fs::path(std::getenv("TAVRIN_HOME")) / "data_folder_reach_link";
        fs::remove(linked_);
        fs::create_directory_symlink(top_, linked_);
        char pattern[] = "/tmp/tavrin-reach-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        mounts_ = pattern;
        fs::permissions(mounts_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
        mnt_ = mounts_ / "mnt";
        port_ = cloudapi::testing::free_tcp_port();
        std::ofstream(home_ / "config.toml")
            << "[webconfig]\nhttp_port = " << port_ << "\n\n[[mount_points]]\nname = \"all\"\nsource_path = \"/\"\n"
            << "mount_point = \"" << mnt_.string() << "\"\nread_only = false\nuid = 0\ngid = 0\n"
            << "permission = \"755\"\nlocal_mount = true\nauto_mount = true\n";
        cloudapi::testing::save_accounts(
            home_, {{std::make_shared<cloudapi::storages::LocalFsAPI>(top_.string()), "/local"},
                    {std::make_shared<cloudapi::storages::LocalFsAPI>(linked_.string()), "/linked"}});
        run_ = std::make_unique<ExecutableRun>(home_, std::vector<std::string>{"Start-Service", "1"});
        ASSERT_TRUE(run_->wait_for_output("system initialized!")) << run_->output();
        ASSERT_TRUE(eventually([&] { return cloudapi::testing::mounted(mnt_); }, std::chrono::seconds(60)))
            << run_->output();
        std::ifstream(home_ / "device_token.txt") >> token_;
        ASSERT_FALSE(token_.empty());
    }

    void TearDown() override {
        if (run_) {
            run_->signal(SIGTERM);
            run_->wait_exit();
            if (HasFailure()) ADD_FAILURE() << "the service's output:\n" << run_->output();
        }
        std::error_code error;
        if (!mounts_.empty()) {
            run_shell("umount -l " + quoted(mnt_.string()) + " 2>/dev/null");
            fs::remove_all(mounts_, error);
        }
        fs::remove(linked_, error);
        fs::remove_all(top_, error);
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // curl with the device token as the share's password; the body, then
    // the status on a line of its own.
    std::string dav(const std::string& options, const std::string& path) const {
        return "curl -s -w '\\n%{http_code}' -u " + quoted("any:" + token_) + " " + options + " " +
               quoted(base() + "/dav/" + path);
    }

    std::string dav_to(const std::string& method, const std::string& from, const std::string& to) const {
        return dav("-X " + method + " -H 'Overwrite: T' -H " + quoted("Destination: " + base() + "/dav/" + to), from);
    }

    std::string stream(const std::string& path) const {
        return "curl -s -w '\\n%{http_code}' " + quoted(base() + "/static/http/127.0.0.1/false/" + path);
    }

    std::string api(const std::string& method, const std::string& request) const {
        return "TAVRIN_HOME=" + quoted(home_.string()) + " /usr/bin/python3 " +
               quoted((kCheckout / "scripts/tavrin-api").string()) + " " + method + " " + quoted(request) + " 2>&1";
    }

    // A program run on the drive by the other user.
    std::string as_other(const std::string& command) const {
        return "cd " + quoted(mnt_.string()) + " && runuser -u " + user_->name + " -- " + command + " 2>&1";
    }

    // A program run on the drive by its owner.
    std::string as_owner(const std::string& command) const {
        return "cd " + quoted(mnt_.string()) + " && " + command + " 2>&1";
    }

    // Whether the door answered success.
    static bool succeeded(Door door, int code, const std::string& out) {
        switch (door) {
            case Door::Http: {
                const auto cut = out.rfind('\n');
                const std::string status = cut == std::string::npos ? out : out.substr(cut + 1);
                return code == 0 && status.starts_with('2');
            }
            case Door::Api: return code == 0;
            case Door::ApiResult: return code == 0 && out.find("\"success\": true") != std::string::npos;
            case Door::Drive: return code == 0;
        }
        return false;
    }

    std::optional<NormalUser> user_;
    fs::path top_;
    fs::path home_;
    fs::path linked_;
    fs::path mounts_;
    fs::path mnt_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ExecutableRun> run_;
    std::string token_;
};

TEST_F(DataFolderReach, EveryFrontDoorRefusesItAndLeavesItsFilesAsTheyWere) {
    const std::string token_file = bytes_of(home_ / "device_token.txt");
    const std::string registry = bytes_of(home_ / "cloudapidata_local.json");
    ASSERT_FALSE(registry.empty());
    const std::string data = "local/Orvanta/Tavrin2";
    const std::string token_path = data + "/device_token.txt";
    const std::vector<Row> rows = {
        // Listing the parent, and reading inside it (nothing changes on the way).
        {"PROPFIND of its parent", Door::Http, Expect::ListsWithout, dav("-X PROPFIND -H 'Depth: 1'", "local/Orvanta/"), "", ""},
        {"PROPFIND of its parent through the linked account", Door::Http, Expect::ListsWithout,
         dav("-X PROPFIND -H 'Depth: 1'", "linked/Orvanta/"), "", ""},
        {"PROPFIND of the account holding a link to it", Door::Http, Expect::ListsWithout,
         dav("-X PROPFIND -H 'Depth: 1'", "local/"), "", ""},
        {"GetSubFiles of its parent", Door::Api, Expect::ListsWithout, api("GetSubFiles", R"({"path": "/local/Orvanta"})"), "", ""},
        {"GetSubFiles of the account holding a link to it", Door::Api, Expect::ListsWithout,
         api("GetSubFiles", R"({"path": "/local"})"), "", ""},
        {"ls of its parent on the drive", Door::Drive, Expect::ListsWithout, as_other("ls -a local/Orvanta linked/Orvanta local"), "", ""},
        {"PROPFIND of it", Door::Http, Expect::Refused, dav("-X PROPFIND -H 'Depth: 1'", data + "/"), "", ""},
        {"PROPFIND of it through the link", Door::Http, Expect::Refused, dav("-X PROPFIND -H 'Depth: 1'", "local/shortcut/"), "", ""},
        {"GET of the token", Door::Http, Expect::Refused, dav("", token_path), "", ""},
        {"GET of the token through the linked account", Door::Http, Expect::Refused,
         dav("", "linked/Orvanta/Tavrin2/device_token.txt"), "", ""},
        {"FindFileByPath of the token", Door::Api, Expect::Refused,
         api("FindFileByPath", R"({"path": "/local/Orvanta/Tavrin2/device_token.txt"})"), "", ""},
        {"GetSubFiles of it", Door::Api, Expect::Refused, api("GetSubFiles", R"({"path": "/local/Orvanta/Tavrin2"})"), "", ""},
        {"stream of the token", Door::Http, Expect::Refused, stream(token_path), "", ""},
        {"stream of the token through the link", Door::Http, Expect::Refused, stream("local/shortcut/device_token.txt"), "", ""},
        {"cat of the token by another user", Door::Drive, Expect::Refused,
         as_other("cat local/Orvanta/Tavrin2/device_token.txt linked/Orvanta/Tavrin2/device_token.txt"), "", ""},
        {"cat of the token by the owner", Door::Drive, Expect::Refused, as_owner("cat local/shortcut/device_token.txt"), "", ""},
        {"cp of the token out by another user", Door::Drive, Expect::Refused,
         as_other("cp local/shortcut/device_token.txt /tmp/"), "", ""},
        // Into: its own name, which must not look free.
        {"MKCOL of its name", Door::Http, Expect::Refused, dav("-X MKCOL", data), "", "\n403"},
        {"PUT of its name", Door::Http, Expect::Refused, dav("-T /etc/hostname", data), "", "\n403"},
        {"CreateFile of its name", Door::Api, Expect::Refused,
         api("CreateFile", R"({"parent_path": "/local/Orvanta", "file_name": "Tavrin2"})"), "", "PERMISSION_DENIED"},
        {"RenameFile of a file to its name", Door::ApiResult, Expect::Refused,
         api("RenameFile", R"({"the_file_path": "/local/Orvanta/other.txt", "new_name": "Tavrin2"})"), "", "PERMISSION_DENIED"},
        {"mkdir of its name by the owner", Door::Drive, Expect::Refused, as_owner("mkdir local/Orvanta/Tavrin2"), "", "Permission denied"},
        {"mv of a file over its name by the owner", Door::Drive, Expect::Refused,
         as_owner("mv -T local/folder local/Orvanta/Tavrin2"), "", "Permission denied"},
        {"COPY of a file over its name", Door::Http, Expect::Refused, dav_to("COPY", "local/plain.txt", data), "", "\n403"},
        {"MOVE of a file over the token", Door::Http, Expect::Refused, dav_to("MOVE", "local/plain.txt", token_path), "", ""},
        {"MOVE of a file over its name through the linked account", Door::Http, Expect::Refused,
         dav_to("MOVE", "linked/Orvanta/other.txt", "linked/Orvanta/Tavrin2"), "", "\n403"},
        {"CopyFile of a folder into it", Door::ApiResult, Expect::Refused,
         api("CopyFile", R"({"the_file_paths": ["/local/folder"], "dest_path": "/local/Orvanta/Tavrin2"})"), "folder", ""},
        {"MoveFile of a file into it", Door::ApiResult, Expect::Refused,
         api("MoveFile", R"({"the_file_paths": ["/local/plain.txt"], "dest_path": "/local/Orvanta/Tavrin2"})"),
         "plain.txt", ""},
        // Inside: new names and changes.
        {"PUT of a new file", Door::Http, Expect::Refused, dav("-T /etc/hostname", data + "/new.txt"), "new.txt", ""},
        {"MKCOL in it", Door::Http, Expect::Refused, dav("-X MKCOL", data + "/made"), "made", ""},
        {"CreateFile in it", Door::Api, Expect::Refused,
         api("CreateFile", R"({"parent_path": "/local/Orvanta/Tavrin2", "file_name": "created.txt"})"), "created.txt", ""},
        {"RenameFile of the registry", Door::ApiResult, Expect::Refused,
         api("RenameFile", R"({"the_file_path": "/local/Orvanta/Tavrin2/cloudapidata_local.json", "new_name": "gone.json"})"),
         "gone.json", ""},
        {"PUT over the token", Door::Http, Expect::Refused, dav("-T /etc/hostname", token_path), "", ""},
        {"PUT over the registry", Door::Http, Expect::Refused, dav("-T /etc/hostname", data + "/cloudapidata_local.json"), "", ""},
        {"write over the token by the owner", Door::Drive, Expect::Refused,
         as_owner("sh -c 'echo x > local/Orvanta/Tavrin2/device_token.txt'"), "", ""},
        {"DELETE of the token", Door::Http, Expect::Refused, dav("-X DELETE", token_path), "", ""},
        // Out of: the folders that hold it.
        {"COPY of the token out", Door::Http, Expect::Refused, dav_to("COPY", token_path, "local/carried.txt"), "", ""},
        {"COPY of a folder holding it", Door::Http, Expect::Refused, dav_to("COPY", "local/Orvanta", "linked/folder/carried"), "", "\n403"},
        {"CopyFile of the token out", Door::ApiResult, Expect::Refused,
         api("CopyFile", R"({"the_file_paths": ["/local/Orvanta/Tavrin2/device_token.txt"], "dest_path": "/local/folder"})"), "", ""},
        {"CopyFile of a folder holding it", Door::ApiResult, Expect::Refused,
         api("CopyFile", R"({"the_file_paths": ["/local/Orvanta"], "dest_path": "/local/folder"})"), "", "PERMISSION_DENIED"},
        {"MOVE of a folder holding it", Door::Http, Expect::Refused, dav_to("MOVE", "local/Orvanta", "local/moved"), "", "\n403"},
        {"RenameFile of a folder holding it", Door::ApiResult, Expect::Refused,
         api("RenameFile", R"({"the_file_path": "/local/Orvanta", "new_name": "renamed"})"), "", "PERMISSION_DENIED"},
        {"MoveFile of a folder holding it", Door::ApiResult, Expect::Refused,
         api("MoveFile", R"({"the_file_paths": ["/local/Orvanta"], "dest_path": "/local/folder"})"), "", "PERMISSION_DENIED"},
        {"mv of a folder holding it by the owner", Door::Drive, Expect::Refused, as_owner("mv local/Orvanta local/folder/"), "", "Permission denied"},
        {"DELETE of a folder holding it", Door::Http, Expect::Refused, dav("-X DELETE", "local/Orvanta"), "", "\n403"},
        {"chmod of a folder holding it by the owner", Door::Drive, Expect::Refused, as_owner("chmod 700 local/Orvanta"), "",
         "Permission denied"},
        {"chmod of the account's folder holding it by the owner", Door::Drive, Expect::Refused, as_owner("chmod 700 linked"),
         "", "Permission denied"},
        {"chmod of the token by the owner", Door::Drive, Expect::Refused,
         as_owner("chmod 644 local/shortcut/device_token.txt"), "", ""},
        {"rm of a folder holding it by the owner", Door::Drive, Expect::Refused, as_owner("rm -rf linked/Orvanta"), "", "Permission denied"},
    };
    const auto modes = [&] {
        std::vector<fs::perms> kept;
        for (const auto& path : {top_, top_ / "Orvanta", home_, home_ / "device_token.txt"}) {
            kept.push_back(fs::status(path).permissions());
        }
        return kept;
    };
    const auto modes_before = modes();
    for (const auto& row : rows) {
        const auto [code, out] = run_shell(row.command);
        const bool ok = succeeded(row.door, code, out);
        if (row.expect == Expect::Refused) {
            EXPECT_FALSE(ok) << row.what << ": " << out;
            EXPECT_NE(out.find(row.says), std::string::npos) << row.what << ": " << out;
        } else {
            EXPECT_TRUE(ok) << row.what << ": " << out;
            EXPECT_EQ(out.find("Tavrin2"), std::string::npos) << row.what << ": " << out;
            EXPECT_EQ(out.find("shortcut"), std::string::npos) << row.what << ": " << out;
        }
        EXPECT_EQ(out.find(token_), std::string::npos) << row.what;
        EXPECT_EQ(bytes_of(home_ / "device_token.txt"), token_file) << row.what;
        EXPECT_EQ(bytes_of(home_ / "cloudapidata_local.json"), registry) << row.what;
        EXPECT_TRUE(fs::is_regular_file(home_ / "machineid.txt")) << row.what;
        EXPECT_TRUE(fs::is_directory(home_)) << row.what;
        EXPECT_EQ(modes(), modes_before) << row.what;
        if (!row.absent.empty()) {
            EXPECT_FALSE(fs::exists(home_ / row.absent)) << row.what;
        }
    }
    // Nothing was carried out either, and the accounts' own files are theirs.
    for (const auto& carried : {"carried.txt", "moved", "renamed", "folder/carried", "folder/device_token.txt",
                                "folder/Orvanta", "folder/Tavrin2"}) {
        EXPECT_FALSE(fs::exists(top_ / carried)) << carried;
    }
    EXPECT_EQ(::access("/tmp/device_token.txt", F_OK), -1);
    // (The last row's rm took the user's own file beside the data folder.)
    const auto [code, out] = run_shell(as_other("cat local/plain.txt"));
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(out, "plain");
}

// A drive mounted for others ("755") shows a local folder's file no more
// openly than its own mode: a 0600 file stays its owner's, a 0644 file is
// read by anyone, and the modes listed are the stricter of both.
TEST_F(DataFolderReach, ADriveForOthersKeepsEachLocalFileToItsOwnMode) {
    const auto [denied, denied_out] = run_shell(as_other("cat local/private.txt"));
    EXPECT_NE(denied, 0) << denied_out;
    EXPECT_NE(denied_out.find("Permission denied"), std::string::npos) << denied_out;
    const auto [read, read_out] = run_shell(as_other("cat local/plain.txt"));
    EXPECT_EQ(read, 0) << read_out;
    EXPECT_EQ(read_out, "plain");
    const auto [code, modes] =
        run_shell(as_other("stat -c '%n %a' local/private.txt local/plain.txt local/folder"));
    EXPECT_EQ(code, 0) << modes;
    EXPECT_EQ(modes, "local/private.txt 600\nlocal/plain.txt 644\nlocal/folder 755\n");
    // The owner still reads its own file.
    const auto [owned, owned_out] = run_shell(as_owner("cat local/private.txt"));
    EXPECT_EQ(owned, 0) << owned_out;
    EXPECT_EQ(owned_out, "private");
}

// A backup of a folder that holds the data folder copies the rest and
// leaves the data folder out, and says so once: neither its first walk nor
// the changes the service keeps making there (its logs) repeat it.
TEST_F(DataFolderReach, ABackupOfAFolderHoldingItLeavesItOutAndSaysSoOnce) {
    const fs::path copies = top_ / "folder" / "backup";
    const auto [added, added_out] = run_shell(api(
        "BackupAdd", R"({"source_path": "/local/Orvanta", "destinations": [{"destination_path": "/linked/folder/backup",)"
                     R"( "is_enabled": true}], "is_enabled": true, "file_system_watch_enabled": true})"));
    ASSERT_EQ(added, 0) << added_out;
    EXPECT_TRUE(eventually([&] { return fs::exists(copies / "other.txt"); }, std::chrono::seconds(120)));
    EXPECT_TRUE(eventually(
        [&] {
            const auto [code, out] = run_shell(api("BackupGetStatus", R"("/local/Orvanta")"));
            return code == 0 && out.find("\"watch_state\": 1") != std::string::npos;
        },
        std::chrono::seconds(120)));
    // A change inside the data folder, then one beside it: once the second
    // is copied, the first was handled too.
    std::ofstream(home_ / "stray.txt") << "stray";
    std::ofstream(top_ / "Orvanta" / "late.txt") << "late";
    EXPECT_TRUE(eventually([&] { return fs::exists(copies / "late.txt"); }, std::chrono::seconds(120)));
    EXPECT_FALSE(fs::exists(copies / "Tavrin2"));
    std::size_t said = 0;
    for (const auto& file : fs::directory_iterator(home_ / "log")) {
        if (!file.path().filename().string().starts_with("backup")) continue;
        const std::string text = bytes_of(file.path());
        for (auto at = text.find("holds the data folder"); at != std::string::npos;
             at = text.find("holds the data folder", at + 1)) {
            ++said;
        }
    }
    EXPECT_EQ(said, 1u);
}

}  // namespace
