/*
 * Runs an apache2 or rclone child process per object over a folder on disk that the tests can also
 * fill directly. Construction makes the folder, takes a port, launches the process and polls until
 * it accepts connections. The folder, the port and the collected refusal sections outlive the
 * process, so stop() followed by restart() brings back the same share at the same address.
 * Apache's configuration is written anew from these members at each start, which is how a refusal
 * takes effect.
 */
#include "support/webdav_servers.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "support/executable_run.hpp"
#include "support/text_files.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::testing {

using cloudapi::kit::block_on;

namespace fs = std::filesystem;

namespace {

constexpr const char* kModules = "/usr/lib/apache2/modules";

// An htpasswd line in the {SHA} form apache accepts on every platform.
std::string htpasswd_line(const std::string& user, const std::string& password) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest);
    // The 20-byte digest becomes 28 base64 characters plus the NUL that EVP_EncodeBlock appends,
    // so it fits; `n` is 28 and leaves the NUL out.
    unsigned char encoded[64] = {};
    const int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return user + ":{SHA}" + std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n)) + "\n";
}

bool running_as_root() { return ::geteuid() == 0; }

}  // namespace

const char* kind_name(WebDavTestServer::Kind kind) {
    return kind == WebDavTestServer::Kind::Apache ? "apache2" : "rclone";
}

WebDavTestServer::WebDavTestServer(Kind kind) : kind_(kind) {
    static std::atomic<int> counter{0};
    // TAVRIN_HOME must be set. The counter is shared by both kinds and keeps the servers of one
    // process apart, for example webdav-apache2-0 and then webdav-rclone-1; remove_all() clears
    // what an earlier run left under the same name.
    base_ = fs::path(std::getenv("TAVRIN_HOME")) /
            fmt::format("webdav-{}-{}", kind_name(kind), counter.fetch_add(1));
    fs::remove_all(base_);
    share_ = base_ / "share";
    fs::create_directories(share_);
    // Taken once and kept for the object's life, so url() stays valid across stop() and restart().
    port_ = free_tcp_port();
    if (kind == Kind::Apache) {
        start_apache();
    } else {
        start_rclone();
    }
    wait_until_listening();
}

WebDavTestServer::~WebDavTestServer() {
    // The process has to end before its folder is removed, as it may still be writing there.
    if (process_.valid()) {
        (void)block_on(platform::terminate_gracefully(process_, std::chrono::milliseconds(3000)));
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(base_, ec);
}

void WebDavTestServer::stop() {
    if (!process_.valid()) return;
    (void)block_on(platform::terminate_gracefully(process_, std::chrono::milliseconds(3000)));
    // Drops the handle of the ended process, so that a second stop() or the destructor does not
    // terminate it again.
    process_ = platform::ChildProcess{};
}

// Does not end a running server: call stop() first, as refuse() does, because the old process
// would still hold the port.
void WebDavTestServer::restart() {
    if (kind_ == Kind::Apache) {
        start_apache();
    } else {
        start_rclone();
    }
    wait_until_listening();
}

std::string WebDavTestServer::url() const {
    // These paths must match the Alias in start_apache() and the --baseurl in start_rclone().
    return fmt::format("http://127.0.0.1:{}{}", port_, kind_ == Kind::Apache ? "/dav" : "/remote/dav");
}

void WebDavTestServer::hand_to_server(const fs::path& path) const {
    // Only apache started by root works under another user, www-data; otherwise the server shares
    // the tests' user and owns the files already. The chown covers `path` alone, neither its
    // parents nor its contents.
    if (kind_ != Kind::Apache || !running_as_root()) return;
    const passwd* user = ::getpwnam("www-data");
    if (user == nullptr) throw std::runtime_error("no user www-data");
    if (::chown(path.c_str(), user->pw_uid, user->pw_gid) != 0) {
        throw std::runtime_error("chown " + path.string());
    }
}

void WebDavTestServer::write_file(std::string_view relative, std::string_view content) const {
    // `relative` must not start with "/": joining an absolute path would discard share_.
    const fs::path path = share_ / fs::path(relative);
    // The qualification is needed because the member write_file() hides the free function.
    testing::write_file(path, std::string(content));
    hand_to_server(path);
}

void WebDavTestServer::refuse(std::string_view method, std::string_view relative) {
    if (kind_ != Kind::Apache) throw std::runtime_error("refuse() needs apache2");
    // Sections add up over calls, so earlier refusals stay in force. refuse("PUT", "docs") adds a
    // <Directory> for share/docs whose <Limit PUT> denies everyone.
    refusals_ += fmt::format(
        "<Directory {}>\n"
        "  <Limit {}>\n"
        "    Require all denied\n"
        "  </Limit>\n"
        "</Directory>\n",
        (share_ / fs::path(relative)).string(), method);
    // Apache reads httpd.conf when it starts, so the new section needs a fresh process.
    stop();
    restart();
}

void WebDavTestServer::make_folder(std::string_view relative) const {
    const fs::path path = share_ / fs::path(relative);
    fs::create_directories(path);
    hand_to_server(path);
}

void WebDavTestServer::start_apache() {
    const fs::path lock = base_ / "lock";
    fs::create_directories(lock);
    testing::write_file(base_ / "htpasswd", htpasswd_line(user(), password()));
    // Mode 0755 lets www-data pass through base_ to the share, the lock folder and htpasswd,
    // whatever the umask was.
    fs::permissions(base_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    hand_to_server(share_);
    hand_to_server(lock);
    const std::string b = base_.string();
    // The pid file, log and mutexes all go under base_, so servers running side by side do not
    // collide and the destructor removes everything.
    std::string conf = fmt::format(
        "ServerRoot \"{b}\"\n"
        "Listen 127.0.0.1:{port}\n"
        "ServerName 127.0.0.1\n"
        "PidFile {b}/apache.pid\n"
        "ErrorLog {b}/error.log\n"
        "LogLevel warn\n"
        "Mutex file:{b} default\n"
        "DefaultRuntimeDir {b}\n"
        "LimitRequestBody 0\n",
        fmt::arg("b", b), fmt::arg("port", port_));
    // No system configuration is included, so each module the directives below rely on has to be
    // loaded here. "dav" becomes "LoadModule dav_module /usr/lib/apache2/modules/mod_dav.so".
    for (const char* module : {"mpm_event", "authn_core", "authn_file", "authz_core", "authz_user",
                               "auth_basic", "dav", "dav_fs", "alias", "dir"}) {
        conf += fmt::format("LoadModule {0}_module {1}/mod_{0}.so\n", module, kModules);
    }
    // Debian enables mod_dir with this index list: a folder asked for
    // without its trailing "/" is answered with a 301 (DirectorySlash On).
    conf += "DirectoryIndex index.html index.cgi index.pl index.php index.xhtml index.htm\n";
    // Apache can change its user only when root starts it.
    if (running_as_root()) conf += "User www-data\nGroup www-data\n";
    conf += fmt::format(
        "DavLockDB {b}/lock/DavLock\n"
        "Alias /dav {b}/share\n"
        "<Directory {b}/share>\n"
        "  Dav On\n"
        "  AuthType Basic\n"
        "  AuthName \"tavrin tests\"\n"
        "  AuthUserFile {b}/htpasswd\n"
        "  Require valid-user\n"
        "</Directory>\n",
        fmt::arg("b", b));
    conf += refusals_;
    testing::write_file(base_ / "httpd.conf", conf);
    platform::SpawnOptions options;
    options.program = "/usr/sbin/apache2";
    // -DFOREGROUND keeps apache from detaching, so process_ refers to the server itself and stop()
    // can end it.
    options.args = {"-f", (base_ / "httpd.conf").string(), "-DFOREGROUND"};
    options.std_in = platform::StdStream::Null;
    auto spawned = platform::spawn_process(options);
    if (!spawned) throw std::runtime_error("apache2 did not start: " + spawned.error().display());
    process_ = std::move(*spawned);
}

void WebDavTestServer::start_rclone() {
    platform::SpawnOptions options;
    options.program = "rclone";
    // --config points into base_, which keeps the rclone configuration of whoever runs the tests
    // out of play.
    options.args = {"serve",      "webdav",
                    share_.string(), "--addr",
                    fmt::format("127.0.0.1:{}", port_), "--baseurl",
                    "/remote/dav", "--user",
                    user(),       "--pass",
                    password(),   "--config",
                    (base_ / "rclone.conf").string(), "--log-level",
                    "ERROR"};
    options.std_in = platform::StdStream::Null;
    options.std_out = platform::StdStream::Null;
    auto spawned = platform::spawn_process(options);
    if (!spawned) throw std::runtime_error("rclone did not start: " + spawned.error().display());
    process_ = std::move(*spawned);
}

void WebDavTestServer::wait_until_listening() const {
    // Up to 200 tries with 50 ms between them give the server about 10 seconds. Each try opens a
    // new socket, since one whose connect() failed cannot be reused portably.
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (connected) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error(fmt::format("{} is not listening on port {}", kind_name(kind_), port_));
}

}  // namespace cloudapi::testing
