// The real executable serving "/dav" over two local folders saved as
// accounts at "/local" and "/other" (start-up restores them), and a plain
// HTTP/1.1 client for requests to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "support/executable_run.hpp"

namespace dav_test {

namespace fs = std::filesystem;

struct DavServiceOptions {
    bool read_only = false;
    bool enable_guest = false;
};

class DavService {
public:
    // The saved sign-in start-up reads: with an account service configured,
    // the share's credentials.
    static constexpr const char* kSignInUser = "ann";
    static constexpr const char* kSignInPassword = "dav-service-password";

    // A fresh data folder under TAVRIN_HOME named `name`, with the folders
    // "<name>-shared" and "<name>-other" beside it saved as the accounts at
    // "/local" and "/other".
    explicit DavService(const std::string& name, DavServiceOptions options = {});
    ~DavService();

    // Starts the executable and waits until start-up has ended.
    void start();

    const fs::path& home() const { return home_; }
    // The local folder behind "/dav/local".
    const fs::path& folder() const { return folder_; }
    // The local folder behind "/dav/other".
    const fs::path& other_folder() const { return other_folder_; }
    std::uint16_t port() const { return port_; }
    // "device_token.txt" of the data folder: the share's password here.
    std::string device_token() const;
    // "http://127.0.0.1:<port>/dav".
    std::string url() const;
    // The "Authorization" value for the device token.
    std::string authorization() const;

private:
    fs::path home_;
    fs::path folder_;
    fs::path other_folder_;
    std::uint16_t port_ = 0;
    std::unique_ptr<cloudapi::testing::ExecutableRun> run_;
};

struct HttpReply {
    int status = 0;
    // Names lower-cased.
    std::multimap<std::string, std::string> headers;
    std::string body;

    std::string header(const std::string& lower_name) const;
};

// One request on a connection of its own ("Connection: close").
HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::map<std::string, std::string>& headers = {}, const std::string& body = {});

// Runs a shell command; its exit code and merged output.
struct CommandRun {
    int exit_code = -1;
    std::string output;
};
CommandRun run_command(const std::string& command);

// The text quoted for a POSIX shell.
std::string shell_quoted(const std::string& text);

// The whole content of a file.
std::string read_whole(const fs::path& path);
void write_whole(const fs::path& path, const std::string& content);

}  // namespace dav_test
