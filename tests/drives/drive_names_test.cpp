// Names and folders through the real serving process: a local-folder account
// and a WebDAV account on apache2 with Debian's default modules (mod_dir
// redirects a folder asked for without its trailing "/"), each mounted
// through FUSE and reached over the service's own WebDAV share. A name is
// stored in the tree's form (reserved characters as their full-width forms,
// CR and LF as spaces, no trailing dots or spaces) and opens, lists and
// goes under the name it was created with.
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
    std::string name;    // as a program gives it
    std::string stored;  // as the drive lists it
};

// The names of the table: each reserved character inside a name, trailing
// space and dot, CR and LF; then the guards, which stay as they are.
std::vector<NameCase> name_table() {
    return {
        {"co:lon", "co\uFF1Alon"},   {"st*ar", "st\uFF0Aar"},       {"qu?est", "qu\uFF1Fest"},
        {"dq\"uote", "dq\uFF02uote"}, {"l<t", "l\uFF1Ct"},           {"g>t", "g\uFF1Et"},
        {"pi|pe", "pi\uFF5Cpe"},      {"back\\slash", "back\uFF3Cslash"}, {"tsp ", "tsp"},
        {"tdot.", "tdot"},            {"c\rr", "c r"},               {"l\nf", "l f"},
        {"a space", "a space"},       {"ha#sh", "ha#sh"},            {"%41", "%41"},
        {"e\U0001F600", "e\U0001F600"}, {std::string(255, 'n'), std::string(255, 'n')},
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
            if (name != account) names.insert(name);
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

TEST_F(DriveNames, ANameOpensListsAndGoesUnderTheNameItWasCreatedWith) {
    for (const stdfs::path& mnt : {dav_mnt_.path(), local_mnt_.path()}) {
        for (const NameCase& c : name_table()) {
            const stdfs::path path = mnt / c.name;
            const std::string label = mnt.string() + " " + ::testing::PrintToString(c.name);
            {
                std::ofstream out(path, std::ios::binary);
                out << "content of " << c.stored;
                out.close();
                ASSERT_TRUE(out) << label;
            }
            EXPECT_EQ(read_all(path), "content of " + c.stored) << label;
            struct stat st {};
            EXPECT_EQ(::stat(path.c_str(), &st), 0) << label << " " << std::strerror(errno);
            EXPECT_TRUE(listed(mnt).contains(c.stored)) << label;
            EXPECT_EQ(::unlink(path.c_str()), 0) << label << " " << std::strerror(errno);
            EXPECT_FALSE(listed(mnt).contains(c.stored)) << label;
        }
        // A folder named with a reserved character is one folder, used by that name.
        const stdfs::path folder = mnt / "dir:x";
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << std::strerror(errno);
        { std::ofstream(folder / "in?side") << "deep"; }
        EXPECT_EQ(read_all(folder / "in?side"), "deep") << mnt;
        EXPECT_TRUE(listed(mnt / "dir\uFF1Ax").contains("in\uFF1Fside")) << mnt;
        // A rename to such a name is found under it too.
        EXPECT_EQ(::rename((folder / "in?side").c_str(), (folder / "re|named.").c_str()), 0) << std::strerror(errno);
        EXPECT_EQ(read_all(folder / "re|named."), "deep") << mnt;
        EXPECT_EQ(listed(folder), (std::set<std::string>{"re\uFF5Cnamed"})) << mnt;
        EXPECT_EQ(::unlink((folder / "re|named.").c_str()), 0) << std::strerror(errno);
        EXPECT_EQ(::rmdir(folder.c_str()), 0) << std::strerror(errno);
        // Twins: the full-width form of an existing name is that file.
        const stdfs::path plain = mnt / "tw:in";
        const stdfs::path twin = mnt / "tw\uFF1Ain";
        { std::ofstream(plain) << "first"; }
        EXPECT_EQ(::open(twin.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644), -1) << mnt;
        EXPECT_EQ(errno, EEXIST);
        { std::ofstream(twin, std::ios::trunc) << "second"; }
        EXPECT_EQ(read_all(plain), "second") << mnt;
        std::size_t twins = 0;
        for (const auto& name : listed(mnt)) twins += name.starts_with("tw") ? 1 : 0;
        EXPECT_EQ(twins, 1u) << mnt;
        EXPECT_EQ(::unlink(twin.c_str()), 0) << std::strerror(errno);
        EXPECT_FALSE(stdfs::exists(plain)) << mnt;
    }
}

TEST_F(DriveNames, ANameOverTheShareOpensListsAndGoesUnderTheNameItWasCreatedWith) {
    for (const std::string account : {"dav", "local"}) {
        for (const NameCase& c : name_table()) {
            const std::string label = account + " " + ::testing::PrintToString(c.name);
            EXPECT_EQ(dav("PUT", account, c.name, "share " + c.stored), 201) << label;
            std::string body;
            EXPECT_EQ(dav("GET", account, c.name, "", &body), 200) << label;
            EXPECT_EQ(body, "share " + c.stored) << label;
            // The share shows reserved characters as the plain ones a client gave.
            std::string shown = c.stored;
            for (const auto& [wide, plain] : std::vector<std::pair<std::string, std::string>>{
                     {"\uFF1A", ":"}, {"\uFF0A", "*"}, {"\uFF1F", "?"}, {"\uFF02", "\""},
                     {"\uFF1C", "<"}, {"\uFF1E", ">"}, {"\uFF5C", "|"}, {"\uFF3C", "\\"}}) {
                for (auto at = shown.find(wide); at != std::string::npos; at = shown.find(wide)) {
                    shown.replace(at, wide.size(), plain);
                }
            }
            EXPECT_TRUE(dav_listed(account).contains(shown)) << label;
            EXPECT_EQ(dav("PUT", account, c.name, "again"), 204) << label << ": a second PUT replaces it";
            EXPECT_EQ(dav("DELETE", account, c.name), 204) << label;
            EXPECT_EQ(dav("GET", account, c.name), 404) << label;
        }
        EXPECT_EQ(dav("PUT", account, "tw:in", "first"), 201);
        EXPECT_EQ(dav("PUT", account, "tw\uFF1Ain", "second"), 204) << "twins are one file";
        std::string body;
        EXPECT_EQ(dav("GET", account, "tw:in", "", &body), 200);
        EXPECT_EQ(body, "second");
        EXPECT_EQ(dav("DELETE", account, "tw\uFF1Ain"), 204);
        EXPECT_EQ(dav("GET", account, "tw:in"), 404);
    }
}

// 100 colons are 300 bytes once stored: refused at once, not accepted and
// then never uploaded.
TEST_F(DriveNames, ANameLongerThan255BytesOnceStoredIsRefusedAtCreate) {
    const std::string colons(100, ':');
    for (const stdfs::path& mnt : {dav_mnt_.path(), local_mnt_.path()}) {
        errno = 0;
        EXPECT_EQ(::open((mnt / colons).c_str(), O_CREAT | O_WRONLY, 0644), -1) << mnt;
        EXPECT_EQ(errno, ENAMETOOLONG) << mnt;
        errno = 0;
        EXPECT_EQ(::mkdir((mnt / colons).c_str(), 0755), -1) << mnt;
        EXPECT_EQ(errno, ENAMETOOLONG) << mnt;
        EXPECT_TRUE(listed(mnt).empty()) << mnt;
    }
    for (const std::string account : {"dav", "local"}) {
        EXPECT_EQ(dav("PUT", account, colons, "x"), 414) << account;
        EXPECT_EQ(dav("MKCOL", account, colons), 414) << account;
    }
    EXPECT_TRUE(stdfs::is_empty(server_->share()));
    EXPECT_TRUE(stdfs::is_empty(home_ / "local-share"));
}

}  // namespace
}  // namespace cloudapi::testing
