// A PUT whose body breaks off, over a real socket to the real executable:
// the client announces 17000 bytes, sends 12 and goes away. The file it
// meant to replace stays byte for byte, with its lock (on a local-folder
// account at once, on a WebDAV account also after the upload delay), a new
// name is never made, no staging file is left behind, and a complete PUT
// still replaces.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "crypt/password_cipher.hpp"
#include "dav_server/dav_service.hpp"
#include "support/executable_run.hpp"
#include "support/served_account.hpp"
#include "support/webdav_servers.hpp"

namespace dav_test {
namespace {

constexpr std::size_t kAnnounced = 17000;
constexpr std::size_t kSent = 12;

std::string numbered_text(std::size_t size, char first) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(first + i % 23);
    return out;
}

// Sends the head of a PUT announcing kAnnounced bytes and kSent of them,
// then closes the connection without waiting for an answer.
void put_broken_off(std::uint16_t port, const std::string& target, const std::string& authorization,
                    const std::string& more_headers = {}) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    const std::string request = "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + authorization +
                                "\r\n" + more_headers + "Content-Length: " + std::to_string(kAnnounced) + "\r\n\r\n" +
                                std::string(kSent, 'x');
    asio::write(socket, asio::buffer(request));
    boost::system::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// Polls `done` every 50 ms for up to 30 s.
bool becomes_true(const std::function<bool()>& done) {
    for (int i = 0; i < 600; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

std::size_t staging_files_in(const fs::path& folder) {
    std::size_t count = 0;
    std::error_code error;
    for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        count += it->path().extension() == ".davput" ? 1 : 0;
    }
    return count;
}

std::string device_authorization(const fs::path& home) {
    const std::string pair = "any:" + read_whole(home / "device_token.txt");
    return "Basic " + cloudapi::crypt::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size()));
}

TEST(DavInterruptedPut, LocalFolderKeepsTheOldFileAndMakesNoNewOne) {
    DavService service("interrupted-put");
    // Left by a process that stopped mid-PUT: swept at the start. A file of
    // another form in the same folder is the user's and stays.
    const fs::path stale = service.home() / "temp" / "0123abcd-0000-4000-8000-000000000000.davput";
    const fs::path foreign = service.home() / "temp" / "notes.davput";
    fs::create_directories(stale.parent_path());
    write_whole(stale, "left over");
    write_whole(foreign, "not ours");
    service.start();
    EXPECT_TRUE(becomes_true([&] { return !fs::exists(stale); }));
    EXPECT_TRUE(fs::exists(foreign));
    fs::remove(foreign);
    const std::string auth = service.authorization();
    const std::string old_content = numbered_text(kAnnounced, 'a');
    ASSERT_EQ(http_request(service.port(), "PUT", "/dav/local/kept.bin", {{"Authorization", auth}}, old_content).status,
              201);

    const std::string lock_body =
        "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
        "<D:locktype><D:write/></D:locktype><D:owner>put test</D:owner></D:lockinfo>";
    const auto locked = http_request(service.port(), "LOCK", "/dav/local/kept.bin",
                                     {{"Authorization", auth}, {"Content-Type", "application/xml"}}, lock_body);
    ASSERT_EQ(locked.status, 200) << locked.body;
    const std::string lock_token = locked.header("lock-token");
    ASSERT_FALSE(lock_token.empty());

    put_broken_off(service.port(), "/dav/local/kept.bin", auth, "If: (" + lock_token + ")\r\n");
    put_broken_off(service.port(), "/dav/local/never.bin", auth);
    EXPECT_TRUE(becomes_true([&] { return staging_files_in(service.home() / "temp") == 0; }))
        << "the staging files of broken PUTs are removed";
    EXPECT_TRUE(read_whole(service.folder() / "kept.bin") == old_content) << "the replaced file was cut";
    EXPECT_TRUE(http_request(service.port(), "GET", "/dav/local/kept.bin", {{"Authorization", auth}}).body ==
                old_content);
    EXPECT_FALSE(fs::exists(service.folder() / "never.bin"));
    EXPECT_EQ(http_request(service.port(), "GET", "/dav/local/never.bin", {{"Authorization", auth}}).status, 404);

    const std::string new_content = numbered_text(kAnnounced, 'A');
    EXPECT_EQ(http_request(service.port(), "PUT", "/dav/local/kept.bin", {{"Authorization", auth}}, new_content).status,
              423)
        << "the lock outlives a broken PUT";
    ASSERT_EQ(http_request(service.port(), "PUT", "/dav/local/kept.bin",
                           {{"Authorization", auth}, {"If", "(" + lock_token + ")"}}, new_content)
                  .status,
              204);
    EXPECT_EQ(http_request(service.port(), "PUT", "/dav/local/kept.bin", {{"Authorization", auth}}, new_content).status,
              423)
        << "the replaced file keeps its lock";
    EXPECT_TRUE(becomes_true([&] { return read_whole(service.folder() / "kept.bin") == new_content; }));
    // The staging file of the completed PUT goes once its content is in
    // place, which may be a moment after the reply.
    EXPECT_TRUE(becomes_true([&] { return staging_files_in(service.home() / "temp") == 0; }));
}

TEST(DavInterruptedPut, WebDavAccountUploadsNothingOfABrokenBody) {
    using cloudapi::testing::WebDavTestServer;
    std::optional<WebDavTestServer> server;
    try {
        server.emplace(WebDavTestServer::Kind::Apache);
    } catch (const std::exception& e) {
        GTEST_SKIP() << "apache2 does not start here: " << e.what();
    }
    const std::string old_content = numbered_text(30000, 'a');
    server->write_file("kept.bin", old_content);
    const fs::path home = fs::path(std::getenv("TAVRIN_HOME")) / "interrupted-put-webdav";
    fs::remove_all(home);
    fs::create_directories(home);
    cloudapi::testing::save_webdav_account(home, *server);
    const std::uint16_t port = cloudapi::testing::free_tcp_port();
    write_whole(home / "config.toml", "[webconfig]\nhttp_port = " + std::to_string(port) + "\n");
    write_whole(home / "systemsettings.json", "{\"upload_delay_secs\": 1}");
    cloudapi::testing::ExecutableRun run(home, {"Start-Service", "1"});
    ASSERT_TRUE(run.wait_for_output("system initialized!")) << run.output();
    const std::string auth = device_authorization(home);
    const fs::path& share = server->share();

    put_broken_off(port, "/dav/dav/kept.bin", auth);
    put_broken_off(port, "/dav/dav/never.bin", auth);
    EXPECT_TRUE(becomes_true([&] { return staging_files_in(home / "temp") == 0; }));
    // A file PUT after the broken ones is uploaded after the same delay: once
    // it is on the share, an upload queued by the broken PUTs has run too.
    ASSERT_EQ(http_request(port, "PUT", "/dav/dav/marker.txt", {{"Authorization", auth}}, "marker").status, 201);
    ASSERT_TRUE(becomes_true([&] { return fs::exists(share / "marker.txt") && read_whole(share / "marker.txt") == "marker"; }))
        << run.output();
    EXPECT_TRUE(read_whole(share / "kept.bin") == old_content) << "the share's file was replaced by a broken body";
    EXPECT_FALSE(fs::exists(share / "never.bin"));
    EXPECT_EQ(http_request(port, "GET", "/dav/dav/never.bin", {{"Authorization", auth}}).status, 404);

    const std::string new_content = numbered_text(kAnnounced, 'A');
    ASSERT_EQ(http_request(port, "PUT", "/dav/dav/kept.bin", {{"Authorization", auth}}, new_content).status, 204);
    EXPECT_TRUE(becomes_true([&] { return read_whole(share / "kept.bin") == new_content; }));
    run.signal(SIGKILL);
    run.wait_exit();
}

}  // namespace
}  // namespace dav_test
