/*
 * Prepares a data folder on disk, runs the service executable on it as a child process, and talks
 * to it over plain sockets and shell commands. Everything the child reads at start-up (the saved
 * accounts, the sign-in and config.toml with the port) is written by the constructor, so start()
 * comes after it and requests come after start(). The accounts pass through this process's own
 * registry for a moment, only to be saved. The helpers mostly report failure through their
 * results: status 0, exit code -1 or an empty string.
 */
#include "dav_server/dav_service.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "crypt/password_cipher.hpp"
#include "accounts/quilmar_client.hpp"
#include "accounts/registry_files.hpp"
#include "storages/apilocalfile.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "kit/runtime.hpp"

namespace dav_test {

using cloudapi::accounts::QuilmarClient;
using cloudapi::accounts::QuilmarSettings;
using cloudapi::accounts::kDefaultSettingsKey;
using cloudapi::accounts::save_cloudapi_data_to_local;
using cloudapi::kit::block_on;
using cloudapi::vfs::provider::cloud_api_registry;

namespace {

constexpr const char* kSignInUser = DavService::kSignInUser;
constexpr const char* kSignInPassword = DavService::kSignInPassword;

// The account saved as start-up restores it: sealed with the password of a
// saved sign-in that is read without an account service.
void save_local_accounts(const fs::path& home, const fs::path& folder, const fs::path& other) {
    using namespace cloudapi;
    auto storage = std::make_shared<cloudapi::storages::LocalFsAPI>(folder.string());
    auto second = std::make_shared<cloudapi::storages::LocalFsAPI>(other.string());
    // The save call below is handed only the client, so it finds the storages through this
    // process-wide registry. Both must be inserted before it runs.
    cloud_api_registry().insert(storage, "/local");
    cloud_api_registry().insert(second, "/other");
    QuilmarSettings settings;
    settings.settings_key = kDefaultSettingsKey;
    settings.data_dir = home;
    QuilmarClient client(settings);
    client.set_account_user_name(kSignInUser);
    client.set_account_password(kSignInPassword);
    auto saved = block_on(save_cloudapi_data_to_local(client));
    // The registry outlives this function, so both entries are taken out again; otherwise the next
    // DavService in this process would meet them. This comes before the ASSERT, which returns
    // early on failure and would skip it.
    cloud_api_registry().remove(storage->api_name(), storage->api_user());
    cloud_api_registry().remove(second->api_name(), second->api_user());
    ASSERT_TRUE(saved) << saved.error().display();
    // The user and password must be the ones the client sealed the accounts with. They go into the
    // JSON unescaped, so the constants may hold no quotes or backslashes.
    write_whole(home / "tavrinconf.json",
                std::string("{\"username\": \"") + kSignInUser + "\", \"password\": \"" + kSignInPassword + "\"}");
}

std::string lower(std::string text) {
    // The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
    // char can take.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// TAVRIN_HOME must be set, as a path cannot be built from a null pointer. The other folders derive
// from home_, which is declared before them and so is initialised first. The port is only found
// free here; the child binds it later.
DavService::DavService(const std::string& name, DavServiceOptions options)
    : home_(fs::path(std::getenv("TAVRIN_HOME")) / name),
      folder_(home_.parent_path() / (name + "-shared")),
      other_folder_(home_.parent_path() / (name + "-other")),
      port_(cloudapi::testing::free_tcp_port()) {
    // Leftovers of an earlier run under the same name are cleared, so tests that run at the same
    // time need different names.
    fs::remove_all(home_);
    fs::remove_all(folder_);
    fs::remove_all(other_folder_);
    fs::create_directories(home_);
    fs::create_directories(folder_);
    fs::create_directories(other_folder_);
    save_local_accounts(home_, folder_, other_folder_);
    write_whole(home_ / "config.toml", "[webconfig]\nhttp_port = " + std::to_string(port_) +
                                           "\nwebdav_readonly = " + (options.read_only ? "true" : "false") +
                                           "\nwebdav_enable_guest = " + (options.enable_guest ? "true" : "false") +
                                           "\n");
}

DavService::~DavService() {
    if (run_) {
        // SIGKILL gives the child no chance to shut down in order; waiting afterwards makes sure
        // it has gone before the members are destroyed. Without a start() there is nothing to end.
        run_->signal(SIGKILL);
        run_->wait_exit();
    }
}

void DavService::start() {
    run_ = std::make_unique<cloudapi::testing::ExecutableRun>(home_, std::vector<std::string>{"Start-Service", "1"});
    if (!run_->wait_for_output("system initialized!")) {
        // A failed start is recorded with the child's output but does not stop the caller, whose
        // later requests then fail on their own.
        ADD_FAILURE() << "the service did not start:\n" << run_->output();
    }
}

// Read afresh on each call and used untrimmed. Before the file exists this is an empty string.
std::string DavService::device_token() const { return read_whole(home_ / "device_token.txt"); }

std::string DavService::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/dav"; }

std::string DavService::authorization() const {
    const std::string pair = "any:" + device_token();
    // The span refers to the bytes of `pair`, which is why the text is a named local rather than a
    // temporary.
    return "Basic " + cloudapi::crypt::base64_encode(
                          std::span(reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size()));
}

std::string HttpReply::header(const std::string& lower_name) const {
    // The stored names are lower-cased, so a name with capitals finds nothing. A missing header
    // and an empty one both give "".
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::map<std::string, std::string>& headers, const std::string& body) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // "Connection: close" lets the end of the stream mark the end of the reply. Host, Connection
    // and Content-Length are set here, so callers should not pass them again.
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::write(socket, asio::buffer(request));
    std::string raw;
    boost::system::error_code ec;
    // Reads until the server closes, so end-of-file is the normal outcome. The error code overload
    // keeps that from throwing, and whatever arrived is parsed.
    asio::read(socket, asio::dynamic_buffer(raw), ec);
    HttpReply reply;
    const auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return reply;
    std::istringstream head(raw.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    // "HTTP/1.1 " is nine characters, so the three from index 9 are the code: "HTTP/1.1 201
    // Created" gives 201.
    reply.status = std::stoi(line.substr(9, 3));
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        // For a value of nothing but spaces the search gives npos, and erasing up to npos leaves
        // an empty string.
        value.erase(0, value.find_first_not_of(' '));
        reply.headers.emplace(lower(line.substr(0, colon)), value);
    }
    std::string rest = raw.substr(head_end + 4);
    if (lower(reply.header("transfer-encoding")) == "chunked") {
        std::size_t pos = 0;
        while (pos < rest.size()) {
            const auto eol = rest.find("\r\n", pos);
            // The size line is hexadecimal, and stoul stops at the first other character. In
            // "5\r\nhello\r\n0\r\n\r\n" eol is 1, the data starts at 3, and pos moves to 1 + 2 + 5
            // + 2 = 10, the size line of the closing chunk.
            const std::size_t size = std::stoul(rest.substr(pos, eol - pos), nullptr, 16);
            if (size == 0) break;
            reply.body += rest.substr(eol + 2, size);
            pos = eol + 2 + size + 2;
        }
    } else {
        reply.body = std::move(rest);
    }
    return reply;
}

CommandRun run_command(const std::string& command) {
    CommandRun result;
    // The redirection is appended to the text, so in a list such as "a && b" it applies to the
    // last command only.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    // Death by a signal is mapped as shells do it, so signal 9 gives 137. If popen fails, the code
    // stays at -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    // Nothing is special inside single quotes except the quote itself, so each one closes the
    // string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string read_whole(const fs::path& path) {
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_whole(const fs::path& path, const std::string& content) {
    // The temporary stream is flushed and closed at the end of the statement, so the content can
    // be read right after. The parent folder must exist, and a failed write goes unreported.
    std::ofstream(path, std::ios::binary) << content;
}

}  // namespace dav_test
