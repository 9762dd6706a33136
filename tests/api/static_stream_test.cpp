// File streams and playlists of the real executable, read with curl and
// plain HTTP clients, over a local-folder account and a WebDAV account
// served by rclone; from another address of this machine the token rule
// applies.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "api/api_service.hpp"
#include "support/served_account.hpp"
#include "support/webdav_servers.hpp"

namespace api_test {
namespace {

using cloudapi::testing::WebDavTestServer;

std::string pattern(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + seed) % 251);
    return out;
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// An IPv4 address of this machine that is not a loopback one; "" if none.
std::string other_address() {
    FILE* pipe = ::popen("hostname -I 2>/dev/null", "r");
    if (pipe == nullptr) return {};
    char buffer[512] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
    ::pclose(pipe);
    std::string text(buffer, n);
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find_first_of(" \n", at);
        std::string word = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!word.empty() && word.find(':') == std::string::npos && !word.starts_with("127.")) return word;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return {};
}

TEST(StaticStreamApi, FilesRangesPlaylistsAndTokens) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    WebDavTestServer server(WebDavTestServer::Kind::Rclone);
    server.write_file("big.bin", pattern(1 << 20, 3));
    for (const char* name : {"ep10", "ep2", "a100", "a19"}) {
        server.write_file(std::string("show/") + name + ".mkv", name);
    }
    server.write_file("show/notes.txt", "notes");
    server.write_file("show/song.MP3", "song");

    RunningService service("static-streams");
    const auto local_root = service.home() / "local-root";
    write_file(local_root / "a b.mkv", pattern(1000, 0));
    write_file(local_root / "empty.mp4", "");
    std::filesystem::create_directories(local_root / "folder");
    // A playlist's folder, a folder below it and one whose name begins alike.
    write_file(local_root / "show" / "ep1.mkv", "one");
    write_file(local_root / "show" / "ep2.mp4", "two");
    write_file(local_root / "show" / "sub" / "two.mkv", "deeper");
    write_file(local_root / "show2" / "x.mkv", "beside");
    cloudapi::testing::save_webdav_and_local_accounts(service.home(), server, local_root);
    service.start();

    const auto run = service.python("static_streams", {{"OTHER_HOST", other_address()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
    // At the default levels the terminal shows errors only: a folder opened
    // as a file is one, a file a client asks for that is not there is not.
    EXPECT_EQ(service.stop(), 0);
    const std::string& shown = service.run()->output();
    EXPECT_NE(shown.find("create entrystream /local/folder error"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("create entrystream /local/no such.mkv"), std::string::npos) << shown;
}

}  // namespace
}  // namespace api_test
