// Other local users and the data folder: the service's file and log routes
// serve its own user (and root) on the loopback interface without a token,
// but a process of any other user, run here with curl as "nobody", needs one
// as a remote client does; and the data folder's own files (the device
// token among them) are never served through an account that covers them,
// nor a file a link leads to outside a local folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include <unistd.h>

#include "storages/apilocalfile.hpp"
#include "support/executable_run.hpp"
#include "support/served_account.hpp"
#include "support/shell_command.hpp"

namespace {

namespace fs = std::filesystem;
using cloudapi::testing::ExecutableRun;
using cloudapi::testing::shell_with_timeout;

// The HTTP status curl got for `url`, run as `user` ("" for this process's
// own user).
std::string status_for(const std::string& user, const std::string& url) {
    const std::string as = user.empty() ? "" : "setpriv --reuid=" + user + " --regid=" + user + " --clear-groups ";
    const auto [code, out] =
        shell_with_timeout(as + "curl -s -o /dev/null -w '%{http_code}' '" + url + "' 2>/dev/null");
    return out;
}

// The status and body curl got for `url` with `options`.
std::pair<std::string, std::string> answer_for(const std::string& options, const std::string& url) {
    const auto [code, out] =
        shell_with_timeout("curl -s -w '\\n%{http_code}' " + options + " '" + url + "' 2>/dev/null");
    const auto cut = out.rfind('\n');
    if (cut == std::string::npos) return {out, ""};
    return {out.substr(cut + 1), out.substr(0, cut)};
}

TEST(OtherLocalUsers, NeedATokenForTheLogRoute) {
    if (::geteuid() != 0) GTEST_SKIP() << "running curl as another user needs root";
    const fs::path home = fs::path(std::getenv("TAVRIN_HOME")) / "other_users";
    fs::remove_all(home);
    fs::create_directories(home);
    const auto port = cloudapi::testing::free_tcp_port();
    std::ofstream(home / "config.toml") << "[webconfig]\nhttp_port = " << port << "\n";
    ExecutableRun run(home, {"Start-Service", "1"});
    ASSERT_TRUE(run.wait_for_output("system initialized!")) << run.output();

    std::string log_name;
    for (const auto& entry : fs::directory_iterator(home / "log")) {
        if (entry.is_regular_file()) log_name = entry.path().filename().string();
    }
    ASSERT_FALSE(log_name.empty());
    std::string token;
    std::ifstream(home / "device_token.txt") >> token;
    ASSERT_FALSE(token.empty());

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/log/" + log_name;
    const std::string nobody = "65534";
    EXPECT_EQ(status_for("", url), "200") << "the service's own user";
    EXPECT_EQ(status_for(nobody, url), "401") << "another user without a token";
    EXPECT_EQ(status_for(nobody, url + "?token=" + token), "200") << "another user with the token";
    EXPECT_EQ(status_for(nobody, "http://[::1]:" + std::to_string(port) + "/log/" + log_name), "401")
        << "another user over IPv6";
}

// Another local user ("nobody") takes WebDAV locks with the device token
// from sixteen loopback addresses, more than the share holds: it counts as
// one client, so it is held at the per-client cap, and the service's own
// user still locks.
TEST(OtherLocalUsers, AreOneClientForTheShareLocks) {
    if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
    const fs::path home = fs::path(std::getenv("TAVRIN_HOME")) / "other_users_locks";
    fs::remove_all(home);
    fs::create_directories(home);
    fs::permissions(home, fs::perms::all);
    const auto port = cloudapi::testing::free_tcp_port();
    std::ofstream(home / "config.toml") << "[webconfig]\nhttp_port = " << port << "\n";
    ExecutableRun run(home, {"Start-Service", "1"});
    ASSERT_TRUE(run.wait_for_output("system initialized!")) << run.output();
    std::string token;
    std::ifstream(home / "device_token.txt") >> token;
    ASSERT_FALSE(token.empty());
    // Beside the data folder, which only the service's user may enter.
    const fs::path flood = home.string() + "-lock_flood.py";
    std::ofstream(flood) << R"(import base64, http.client, sys
port, token = int(sys.argv[1]), sys.argv[2]
auth = "Basic " + base64.b64encode(f"any:{token}".encode()).decode()
body = ('<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:shared/></D:lockscope>'
        '<D:locktype><D:write/></D:locktype></D:lockinfo>')
granted = 0
for source in range(1, 17):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60, source_address=(f"127.0.0.{source}", 0))
    for _ in range(300):
        connection.request("LOCK", "/dav/", body=body, headers={"Authorization": auth, "Depth": "0"})
        response = connection.getresponse()
        response.read()
        granted += response.status == 200
    connection.close()
print(granted)
)";
    fs::permissions(flood, fs::perms::all);
    const auto [code, out] = shell_with_timeout("setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 " +
                                                flood.string() + " " + std::to_string(port) + " " + token);
    ASSERT_EQ(code, 0) << out;
    EXPECT_EQ(out.substr(0, out.find('\n')), "256") << "locks granted to the other user";

    const auto [status, body] = answer_for(
        "-X LOCK -H 'Depth: 0' -u 'any:" + token + "' -H 'Content-Type: application/xml' --data "
        "'<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:shared/></D:lockscope>"
        "<D:locktype><D:write/></D:locktype></D:lockinfo>'",
        "http://127.0.0.1:" + std::to_string(port) + "/dav/");
    EXPECT_EQ(status, "200") << body;
}

TEST(DataFolderFiles, AreNotServedThroughAnAccountThatCoversThem) {
    const fs::path top = fs::path(std::getenv("TAVRIN_HOME")) / "covered_data_folder";
    fs::remove_all(top);
    const fs::path home = top / "home";
    fs::create_directories(home);
    std::ofstream(top / "plain.txt") << "plain";
    fs::create_symlink("/etc/hostname", top / "outside-link");
    const auto port = cloudapi::testing::free_tcp_port();
    std::ofstream(home / "config.toml") << "[webconfig]\nhttp_port = " << port << "\nwebdav_enable_guest = true\n";
    cloudapi::testing::save_accounts(home, {{std::make_shared<cloudapi::storages::LocalFsAPI>(top.string()), "/local"}});
    ExecutableRun run(home, {"Start-Service", "1"});
    ASSERT_TRUE(run.wait_for_output("system initialized!")) << run.output();
    std::string token;
    std::ifstream(home / "device_token.txt") >> token;
    ASSERT_FALSE(token.empty());

    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const std::string stream = base + "/static/http/127.0.0.1/false/local/";
    const std::string auth = "-u 'user:" + token + "'";
    EXPECT_EQ(answer_for("", stream + "plain.txt"), std::make_pair(std::string("200"), std::string("plain")));
    EXPECT_EQ(answer_for(auth, base + "/dav/local/plain.txt"),
              std::make_pair(std::string("200"), std::string("plain")));
    for (const std::string name : {"device_token.txt", "config.toml", "tavrinconf.json"}) {
        for (const auto& [options, url] : {std::pair{std::string(), stream + "home/" + name},
                                           std::pair{auth, base + "/dav/local/home/" + name}}) {
            const auto [status, body] = answer_for(options, url);
            EXPECT_TRUE(status == "403" || status == "404") << url << ": " << status;
            EXPECT_EQ(body.find(token), std::string::npos) << url;
        }
    }
    // Nor carried out of it by a copy or a move of the file or of a folder
    // that holds it: the data folder and what it holds are not found, a
    // folder above it is refused.
    for (const auto& [method, from] : {std::pair{"COPY", "home/device_token.txt"}, std::pair{"COPY", "home"},
                                       std::pair{"MOVE", "home"}, std::pair{"MOVE", ""}}) {
        const auto [status, body] = answer_for(auth + " -X " + method + " -H 'Destination: " + base +
                                                   "/dav/local/carried'",
                                               base + "/dav/local/" + from);
        EXPECT_TRUE(status == "403" || status == "404") << method << " " << from << ": " << status << " " << body;
    }
    EXPECT_FALSE(fs::exists(top / "carried"));
    EXPECT_TRUE(fs::exists(home / "device_token.txt"));
    for (const auto& [options, url] : {std::pair{std::string(), stream + "outside-link"},
                                       std::pair{auth, base + "/dav/local/outside-link"}}) {
        const auto [status, body] = answer_for(options, url);
        EXPECT_TRUE(status == "403" || status == "404") << url << ": " << status << " " << body;
        EXPECT_EQ(body.find("/etc"), std::string::npos) << url << ": " << body;
        EXPECT_EQ(body.find(top.string()), std::string::npos) << url << ": " << body;
    }
}

}  // namespace
