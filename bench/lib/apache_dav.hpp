// A local apache2 serving a folder over WebDAV (mod_dav_fs, Basic auth) at
// http://127.0.0.1:<port>/dav, and rclone's obscured form of its password.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace bench {

inline bool running_as_root() { return ::geteuid() == 0; }

// The {SHA} form of an htpasswd entry: base64 of the raw 20-byte SHA-1 digest, not of its hex
// text. That makes 28 characters and a terminating zero, well within the buffer.
inline std::string htpasswd_line(const std::string& user, const std::string& password) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest);
    unsigned char encoded[64] = {};
    EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return user + ":{SHA}" + reinterpret_cast<const char*>(encoded) + "\n";
}

// Binding to port 0 lets the kernel choose a port, which getsockname() then reads back. Returns 0
// if either call fails.
inline std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// Tries to connect up to 200 times with 50 ms between tries, so it gives up after about 10 s. Each
// try takes a new socket, as one whose connect failed is not reusable portably.
inline bool listening(std::uint16_t port) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::close(fd);
        if (connected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Only root may give files away, and only then does apache switch to www-data; otherwise it runs
// as the current user. Changes the path itself, not what lies under it.
inline void give_to_www_data(const std::filesystem::path& path) {
    if (!running_as_root()) return;
    if (const passwd* user = ::getpwnam("www-data")) (void)::chown(path.c_str(), user->pw_uid, user->pw_gid);
}

// Starts apache2 on `work`/share with its configuration, logs and locks in
// `work`; sets `port` and `apache` (the child's pid). True once it listens.
inline bool start_apache_dav(const std::filesystem::path& work, const char* user, const char* password,
                             std::uint16_t& port, pid_t& apache) {
    namespace fs = std::filesystem;
    // Holds the DavLockDB files, which the server itself creates, so it must be able to write to
    // this folder.
    const fs::path lock = work / "lock";
    fs::create_directories(lock);
    // The temporary stream closes at the end of the statement, so the file is complete before
    // apache starts.
    std::ofstream(work / "htpasswd") << htpasswd_line(user, password);
    // Mode 0755: started as root, the workers run as www-data and must pass through `work` to
    // reach the share and the password file.
    fs::permissions(work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    give_to_www_data(work / "share");
    give_to_www_data(lock);
    port = free_port();
    const std::string b = work.string();
    std::string conf = "ServerRoot \"" + b + "\"\n" + "Listen 127.0.0.1:" + std::to_string(port) + "\n" +
                       "ServerName 127.0.0.1\n" + "PidFile " + b + "/apache.pid\n" + "ErrorLog " + b +
                       "/error.log\n" + "LogLevel warn\n" + "Mutex file:" + b + " default\n" +
                       "DefaultRuntimeDir " + b + "\n" + "LimitRequestBody 0\n";
    // Each name gives both the module's symbol and its file: "dav_fs" becomes dav_fs_module and
    // mod_dav_fs.so. dav stands before dav_fs, which builds on it.
    for (const char* module : {"mpm_event", "authn_core", "authn_file", "authz_core", "authz_user", "auth_basic",
                               "dav", "dav_fs", "alias"}) {
        conf += std::string("LoadModule ") + module + "_module /usr/lib/apache2/modules/mod_" + module + ".so\n";
    }
    // Apache refuses to serve requests as root, so it needs another user here; without root it
    // could not switch.
    if (running_as_root()) conf += "User www-data\nGroup www-data\n";
    conf += "DavLockDB " + b + "/lock/DavLock\n" + "Alias /dav " + b + "/share\n" + "<Directory " + b +
            "/share>\n" + "  Dav On\n" + "  AuthType Basic\n" + "  AuthName \"bench\"\n" + "  AuthUserFile " +
            b + "/htpasswd\n" + "  Require valid-user\n" + "</Directory>\n";
    const fs::path conf_path = work / "httpd.conf";
    std::ofstream(conf_path) << conf;
    // The pid is stored before the wait for the port, so the caller has a child to stop even when
    // this returns false. -DFOREGROUND keeps apache from detaching, so the pid stays that of the
    // server.
    apache = ::fork();
    if (apache == 0) {
        // Only standard input is redirected; output stays with the bench. If exec fails, _exit()
        // ends the child without running the parent's exit handlers or flushing its copied
        // buffers.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::execl("/usr/sbin/apache2", "apache2", "-f", conf_path.c_str(), "-DFOREGROUND",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // A failed fork gives -1 and skips the wait.
    return apache > 0 && listening(port);
}

inline std::string dav_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/dav"; }

// `rclone obscure` of the password, empty if rclone gave nothing.
inline std::string rclone_obscured(const char* password) {
    const std::string command = std::string("rclone obscure '").append(password).append("'");
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    char line[512] = {};
    std::string out;
    // Only the first line is read, at most 511 characters; its line ending is stripped below.
    if (std::fgets(line, sizeof(line), pipe) != nullptr) out = line;
    ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace bench
