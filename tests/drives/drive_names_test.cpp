// Names and folders through the real serving process: a local-folder account
// and a WebDAV account on apache2 with Debian's default modules (mod_dir
// redirects a folder asked for without its trailing "/"), each mounted
// through FUSE and reached over the service's own WebDAV share. The local
// folder keeps every name as written; the WebDAV account holds only names
// that a Windows volume takes (no reserved characters, CR, LF or trailing
// dots and spaces) and refuses the others rather than storing another name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mount_fixture.hpp"
#include "support/eventually.hpp"
#include "support/executable_run.hpp"
#include "support/served_account.hpp"
#include "support/webdav_servers.hpp"

namespace cloudapi::testing {
namespace {

namespace stdfs = std::filesystem;

struct NameCase {
    std::string name;  // as a program gives it
    bool held_by_dav;  // whether the WebDAV account can hold it as written
};

// The names of the table: each reserved character inside a name, trailing
// space and dot, CR and LF; then the guards, which every storage holds.
std::vector<NameCase> name_table() {
    return {
        {"co:lon", false},   {"st*ar", false},  {"qu?est", false},  {"dq\"uote", false},
        {"l<t", false},      {"g>t", false},    {"pi|pe", false},
        {"tsp ", false},     {"tdot.", false},  {"c\rr", false},    {"l\nf", false},
        {"a space", true},   {"ha#sh", true},   {"%41", true},      {"e\U0001F600", true},
        {"co\uFF1Alon", true}, {std::string(255, 'n'), true},
    };
}

std::string read_all(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> listed(const stdfs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& item : stdfs::directory_iterator(folder, ec)) names.insert(item.path().filename().string());
    return names;
}

// Every byte but letters, digits and "-._~" as %XX.
std::string url_encoded(const std::string& name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

std::string url_decoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Both accounts mounted by the real executable, its share on `port_`.
class DriveNames : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fuse_available()) GTEST_SKIP() << "no FUSE here";
        server_ = std::make_unique<WebDavTestServer>(WebDavTestServer::Kind::Apache);
        home_ = stdfs::path(std::getenv("TAVRIN_HOME")) /
                ("drive-names-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        stdfs::remove_all(home_);
        stdfs::create_directories(home_ / "local-share");
        save_webdav_and_local_accounts(home_, *server_, home_ / "local-share");
        port_ = free_tcp_port();
        std::string config = "[webconfig]\nhttp_port = " + std::to_string(port_) + "\n";
        for (const auto& [name, mount] : {std::pair{"dav", &dav_mnt_}, std::pair{"local", &local_mnt_}}) {
            config += std::string("\n[[mount_points]]\nname = \"") + name + "\"\nsource_path = \"/" + name +
                      "\"\nmount_point = \"" + mount->str() +
                      "\"\nread_only = false\nuid = 0\ngid = 0\npermission = \"\"\nlocal_mount = true\n"
                      "auto_mount = true\n";
        }
        std::ofstream(home_ / "config.toml") << config;
        run_ = std::make_unique<ExecutableRun>(home_, std::vector<std::string>{"Start-Service", "1"});
        ASSERT_TRUE(run_->wait_for_output("system initialized!")) << run_->output();
        ASSERT_TRUE(eventually([&] { return mounted(dav_mnt_.path()) && mounted(local_mnt_.path()); },
                               std::chrono::seconds(60)))
            << run_->output();
        token_ = read_all(home_ / "device_token.txt");
        ASSERT_FALSE(token_.empty());
    }

    void TearDown() override {
        if (run_) {
            run_->signal(SIGTERM);
            EXPECT_EQ(run_->wait_exit(), 0) << run_->output();
        }
        run_.reset();
        server_.reset();
        std::error_code ec;
        stdfs::remove_all(home_, ec);
    }

    // curl against the service's share at /dav/<account>/<encoded name>:
    // the status code and, with `body_out`, the body.
    int dav(const std::string& method, const std::string& account, const std::string& name,
            const std::string& body = "", std::string* body_out = nullptr, const std::string& headers = "") {
        const stdfs::path sent = home_ / "curl-body";
        const stdfs::path received = home_ / "curl-reply";
        std::ofstream(sent, std::ios::binary | std::ios::trunc) << body;
        std::string command = "curl -s -g -o '" + received.string() + "' -w '%{http_code}' -u 'ann:" + token_ +
                              "' -X " + method + " " + headers;
        if (method == "PUT") command += " --data-binary @'" + sent.string() + "'";
        command += " 'http://127.0.0.1:" + std::to_string(port_) + "/dav/" + account + "/" + url_encoded(name) + "'";
        const ShellResult result = shell(command);
        if (body_out != nullptr) *body_out = read_all(received);
        return result.out.empty() ? -1 : std::stoi(result.out);
    }

    // The names a Depth 1 PROPFIND of the account's folder lists.
    std::set<std::string> dav_listed(const std::string& account) {
        std::string reply;
        EXPECT_EQ(dav("PROPFIND", account, "", "", &reply, "-H 'Depth: 1'"), 207);
        std::set<std::string> names;
        const std::string open = "href>";
        for (auto at = reply.find(open); at != std::string::npos; at = reply.find(open, at)) {
            at += open.size();
            const auto end = reply.find('<', at);
            std::string href = url_decoded(reply.substr(at, end - at));
            while (!href.empty() && href.back() == '/') href.pop_back();
            const std::string name = href.substr(href.rfind('/') + 1);
            if (name != account && !name.empty()) names.insert(name);
        }
        return names;
    }

    std::unique_ptr<WebDavTestServer> server_;
    stdfs::path home_;
    MountFolder dav_mnt_;
    MountFolder local_mnt_;
    std::uint16_t port_ = 0;
    std::string token_;
    std::unique_ptr<ExecutableRun> run_;
};

TEST_F(DriveNames, AFolderMadeOnTheWebDavAccountIsUsedAtOnce) {
    const ShellResult done = shell("cd '" + dav_mnt_.str() +
                                   "' && mkdir -p a/b/c && touch a/b/c/x && mv a z && rm z/b/c/x && "
                                   "rmdir z/b/c z/b z && echo done 2>&1");
    EXPECT_EQ(done.status, 0) << done.out << run_->output();
    EXPECT_EQ(done.out, "done\n");
    EXPECT_FALSE(stdfs::exists(server_->share() / "z")) << run_->output();
    EXPECT_FALSE(stdfs::exists(server_->share() / "a"));
}

TEST_F(DriveNames, AWrongReplyOfTheWebDavServerIsAnIoError) {
    server_->make_folder("locked");
    ASSERT_TRUE(eventually([&] { return stdfs::exists(dav_mnt_.path() / "locked"); }, std::chrono::seconds(30)));
    // The server can no longer read the folder: its listing is refused.
    stdfs::permissions(server_->share() / "locked", stdfs::perms::none);
    errno = 0;
    const int fd = ::open((dav_mnt_.path() / "locked" / "inside").c_str(), O_RDONLY);
    const int error = errno;
    if (fd >= 0) ::close(fd);
    stdfs::permissions(server_->share() / "locked", stdfs::perms::owner_all);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(error, EIO) << run_->output();
}

TEST_F(DriveNames, ANameIsKeptAsWrittenOrRefusedNeverStoredAsAnother) {
    for (const stdfs::path& mnt : {dav_mnt_.path(), local_mnt_.path()}) {
        const bool on_dav = mnt == dav_mnt_.path();
        for (const NameCase& c : name_table()) {
            const stdfs::path path = mnt / c.name;
            const std::string label = mnt.string() + " " + ::testing::PrintToString(c.name);
            if (on_dav && !c.held_by_dav) {
                errno = 0;
                EXPECT_EQ(::open(path.c_str(), O_CREAT | O_WRONLY, 0644), -1) << label;
                EXPECT_EQ(errno, EINVAL) << label;
                EXPECT_TRUE(listed(mnt).empty()) << label;
                continue;
            }
            {
                std::ofstream out(path, std::ios::binary);
                out << "content of " << c.name;
                out.close();
                ASSERT_TRUE(out) << label;
            }
            EXPECT_EQ(read_all(path), "content of " + c.name) << label;
            struct stat st {};
            EXPECT_EQ(::stat(path.c_str(), &st), 0) << label << " " << std::strerror(errno);
            EXPECT_EQ(listed(mnt), (std::set<std::string>{c.name})) << label;
            EXPECT_EQ(::unlink(path.c_str()), 0) << label << " " << std::strerror(errno);
            EXPECT_TRUE(listed(mnt).empty()) << label;
        }
    }
    // A local folder keeps a folder's and a rename's names as written.
    const stdfs::path folder = local_mnt_.path() / "dir:x";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << std::strerror(errno);
    { std::ofstream(folder / "in?side") << "deep"; }
    EXPECT_EQ(listed(local_mnt_.path() / "dir:x"), (std::set<std::string>{"in?side"}));
    EXPECT_EQ(::rename((folder / "in?side").c_str(), (folder / "re|named.").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(read_all(folder / "re|named."), "deep");
    EXPECT_EQ(listed(folder), (std::set<std::string>{"re|named."}));
    EXPECT_EQ(read_all(home_ / "local-share" / "dir:x" / "re|named."), "deep");
    // The WebDAV account refuses them; a rename leaves the file as it was.
    errno = 0;
    EXPECT_EQ(::mkdir((dav_mnt_.path() / "dir:x").c_str(), 0755), -1);
    EXPECT_EQ(errno, EINVAL);
    { std::ofstream(dav_mnt_.path() / "plain") << "kept"; }
    errno = 0;
    EXPECT_EQ(::rename((dav_mnt_.path() / "plain").c_str(), (dav_mnt_.path() / "re|named.").c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(listed(dav_mnt_.path()), (std::set<std::string>{"plain"}));
    // A mapped name never lands on the file that bears it there.
    { std::ofstream(dav_mnt_.path() / "other") << "other"; }
    errno = 0;
    EXPECT_EQ(::rename((dav_mnt_.path() / "other").c_str(), (dav_mnt_.path() / "plain.").c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    errno = 0;
    EXPECT_EQ(::mkdir((dav_mnt_.path() / "plain.").c_str(), 0755), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_all(dav_mnt_.path() / "plain"), "kept");
    EXPECT_EQ(listed(dav_mnt_.path()), (std::set<std::string>{"other", "plain"}));
}

// Two names that the earlier mapping made one: on a local folder each is a
// file of its own, whatever the folder's order, and each write reaches its
// own file.
TEST_F(DriveNames, TwoDiskNamesOfOneMappedFormAreTwoFiles) {
    const stdfs::path disk = home_ / "local-share";
    std::ofstream(disk / "a:b.txt") << "colon";
    std::ofstream(disk / "a\uFF1Ab.txt") << "wide";
    std::ofstream(disk / "x y") << "owner";
    std::ofstream(disk / "x\ny") << "planted";
    const stdfs::path mnt = local_mnt_.path();
    EXPECT_EQ(listed(mnt), (std::set<std::string>{"a:b.txt", "a\uFF1Ab.txt", "x y", "x\ny"}));
    EXPECT_EQ(read_all(mnt / "a:b.txt"), "colon");
    EXPECT_EQ(read_all(mnt / "a\uFF1Ab.txt"), "wide");
    { std::ofstream(mnt / "a:b.txt", std::ios::trunc) << "colon 2"; }
    { std::ofstream(mnt / "x y", std::ios::trunc) << "owner 2"; }
    EXPECT_EQ(read_all(disk / "a:b.txt"), "colon 2");
    EXPECT_EQ(read_all(disk / "a\uFF1Ab.txt"), "wide");
    EXPECT_EQ(read_all(disk / "x y"), "owner 2");
    EXPECT_EQ(read_all(disk / "x\ny"), "planted");
    EXPECT_EQ(dav("PUT", "local", "x y", "owner 3"), 204);
    EXPECT_EQ(read_all(disk / "x y"), "owner 3");
    EXPECT_EQ(read_all(disk / "x\ny"), "planted");
    EXPECT_EQ(dav_listed("local"), (std::set<std::string>{"a:b.txt", "a\uFF1Ab.txt", "x y", "x\ny"}));
}

TEST_F(DriveNames, ANameOverTheShareIsKeptAsWrittenOrRefused) {
    for (const std::string account : {"dav", "local"}) {
        for (const NameCase& c : name_table()) {
            const std::string label = account + " " + ::testing::PrintToString(c.name);
            if (account == "dav" && !c.held_by_dav) {
                EXPECT_EQ(dav("PUT", account, c.name, "share"), 400) << label;
                EXPECT_EQ(dav("MKCOL", account, c.name), 400) << label;
                EXPECT_TRUE(dav_listed(account).empty()) << label;
                continue;
            }
            EXPECT_EQ(dav("PUT", account, c.name, "share " + c.name), 201) << label;
            std::string body;
            EXPECT_EQ(dav("GET", account, c.name, "", &body), 200) << label;
            EXPECT_EQ(body, "share " + c.name) << label;
            EXPECT_EQ(dav_listed(account), (std::set<std::string>{c.name})) << label;
            EXPECT_EQ(dav("PUT", account, c.name, "again"), 204) << label << ": a second PUT replaces it";
            EXPECT_EQ(dav("DELETE", account, c.name), 204) << label;
            EXPECT_EQ(dav("GET", account, c.name), 404) << label;
        }
    }
    // A mapped name never lands on the file that bears it: 403, or 412 when
    // the client asked not to overwrite.
    EXPECT_EQ(dav("PUT", "dav", "plain", "kept"), 201);
    EXPECT_EQ(dav("PUT", "dav", "other", "other"), 201);
    const std::string to = "-H 'Destination: http://127.0.0.1:" + std::to_string(port_) + "/dav/dav/plain.'";
    EXPECT_EQ(dav("MOVE", "dav", "other", "", nullptr, to), 403);
    EXPECT_EQ(dav("MOVE", "dav", "other", "", nullptr, to + " -H 'Overwrite: F'"), 412);
    std::string body;
    EXPECT_EQ(dav("GET", "dav", "plain", "", &body), 200);
    EXPECT_EQ(body, "kept");
}

// A name over 255 bytes is refused at once, not accepted and then never
// uploaded; 100 colons are 100 bytes on the local folder, which keeps them.
TEST_F(DriveNames, ANameLongerThan255BytesIsRefusedAtCreate) {
    const std::string too_long(256, 'n');
    for (const stdfs::path& mnt : {dav_mnt_.path(), local_mnt_.path()}) {
        errno = 0;
        EXPECT_EQ(::open((mnt / too_long).c_str(), O_CREAT | O_WRONLY, 0644), -1) << mnt;
        EXPECT_EQ(errno, ENAMETOOLONG) << mnt;
        errno = 0;
        EXPECT_EQ(::mkdir((mnt / too_long).c_str(), 0755), -1) << mnt;
        EXPECT_EQ(errno, ENAMETOOLONG) << mnt;
        EXPECT_TRUE(listed(mnt).empty()) << mnt;
    }
    for (const std::string account : {"dav", "local"}) {
        EXPECT_EQ(dav("PUT", account, too_long, "x"), 400) << account;
        EXPECT_EQ(dav("MKCOL", account, too_long), 400) << account;
    }
    EXPECT_TRUE(stdfs::is_empty(server_->share()));
    EXPECT_TRUE(stdfs::is_empty(home_ / "local-share"));
    const std::string colons(100, ':');
    { std::ofstream(local_mnt_.path() / colons) << "colons"; }
    EXPECT_EQ(read_all(home_ / "local-share" / colons), "colons");
}

}  // namespace
}  // namespace cloudapi::testing
