// Real WebDAV servers on 127.0.0.1 for tests, each serving a fresh folder
// with Basic authentication and started as a child process:
// - apache2 with mod_dav_fs and Debian's mod_dir, the share under "/dav" (run as www-data when
//   the tests run as root, so the share belongs to www-data);
// - `rclone serve webdav`, the share under "/remote/dav".
// The server stops and its folder goes when the object is destroyed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/child_process.hpp"

namespace cloudapi::testing {

class WebDavTestServer {
public:
    enum class Kind { Apache, Rclone };

    // Throws std::runtime_error when the server does not come up.
    explicit WebDavTestServer(Kind kind);
    WebDavTestServer(const WebDavTestServer&) = delete;
    WebDavTestServer& operator=(const WebDavTestServer&) = delete;
    ~WebDavTestServer();

    Kind kind() const { return kind_; }
    std::uint16_t port() const { return port_; }
    // The share's address: "http://127.0.0.1:<port>/dav" or ".../remote/dav".
    std::string url() const;
    std::string user() const { return "tester"; }
    std::string password() const { return "pa:ss w\xC3\xB6rd"; }
    // The folder the server serves.
    const std::filesystem::path& share() const { return share_; }

    // Stops the server (its share stays), and starts it again on the same
    // port: a storage that cannot be reached for a while.
    void stop();
    void restart();

    // From now on apache2 answers `method` with 403 in the share's folder
    // `relative` and below, as a server configured so does (the server is
    // restarted on its port).
    void refuse(std::string_view method, std::string_view relative);

    // A file or folder in the share, made as the server's own user.
    void write_file(std::string_view relative, std::string_view content) const;
    void make_folder(std::string_view relative) const;

private:
    void start_apache();
    void start_rclone();
    void wait_until_listening() const;
    void hand_to_server(const std::filesystem::path& path) const;

    Kind kind_;
    std::filesystem::path base_;
    std::filesystem::path share_;
    std::uint16_t port_ = 0;
    platform::ChildProcess process_;
    std::string refusals_;  // apache2's sections for refuse()
};

const char* kind_name(WebDavTestServer::Kind kind);

}  // namespace cloudapi::testing
