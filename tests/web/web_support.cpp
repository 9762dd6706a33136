/*
 * Gives the web tests their surroundings: scratch folders and files under TAVRIN_HOME, child
 * processes with captured output, key material from the openssl tool, and a server on loopback.
 * The curl and openssl helpers both go through run_program, and most of their results come back
 * through files that read_file loads. WebServerRun sets up logging, starts the listeners from a
 * config in a folder of its own, and polls until the ports answer or the wait runs out; its
 * destructor aborts and joins the listeners. TAVRIN_HOME must be set before a folder helper runs,
 * because the result of getenv goes straight into a path.
 */
#include "web_support.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kit/data_dir.hpp"
#include "kit/logging/logging.hpp"
#include "settings/log_levels.hpp"
#include "settings/system_settings.hpp"
#include "support/executable_run.hpp"
#include "kit/runtime.hpp"

namespace test {

fs::path fresh_dir(const std::string& name) {
    auto dir = fs::path(std::getenv("TAVRIN_HOME")) / "web-tests" / name;
    // A second call with the same name wipes what the first one left, so paths kept from an
    // earlier call then point at nothing.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

fs::path empty_grpc_frame_file() {
    auto path = fresh_dir("grpc-frame") / "empty.bin";
    // A gRPC frame starts with one flag byte and a four-byte message length; five zero bytes
    // therefore mean "not compressed, length 0" with no message after them. The count is given
    // explicitly because a plain literal would end at its first zero byte.
    write_file(path, std::string(5, '\0'));
    return path;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // A missing file gives an empty string, just like an empty one: inserting a buffer without
    // characters only sets the stream's fail bit. curl() relies on this when no reply came and no
    // file was written.
    out << in.rdbuf();
    return out.str();
}

ProgramRun run_program(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) {
        throw std::runtime_error("pipe");
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        // Errors of the program go to /dev/null so that the captured text holds standard output
        // alone.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        // execvp wants a null-terminated array of char pointers and does not change the strings,
        // hence the const_cast. args must hold at least the program name, as argv[0] is what gets
        // looked up.
        std::vector<char*> argv;
        for (const auto& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    ProgramRun run;
    char buffer[65536];
    ssize_t n;
    // The output is drained before waitpid: a child that fills the pipe would block for ever if
    // the parent waited first. End of file arrives only when every write end is closed, which is
    // why the parent gave up its own copy above.
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
        run.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A normal exit keeps its code, 127 also standing for a program that could not be started.
    // Death by a signal becomes 128 plus its number, so SIGKILL (9) gives 137.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

TestPem make_test_pem() {
    auto dir = fresh_dir("pem");
    auto path = [&](const char* name) { return (dir / name).string(); };
    // The order matters: the first command writes key8.pem, which the rsa, first req and pkcs8
    // commands read, and ecparam must write ec.pem before the second req uses it.
    const std::vector<std::vector<std::string>> commands = {
        {"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
         path("key8.pem")},
        {"openssl", "rsa", "-in", path("key8.pem"), "-traditional", "-out", path("key1.pem")},
        {"openssl", "req", "-x509", "-new", "-key", path("key8.pem"), "-subj", "/CN=localhost",
         "-days", "2", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-out",
         path("cert.pem")},
        {"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out",
         path("ec.pem")},
        {"openssl", "req", "-x509", "-new", "-key", path("ec.pem"), "-subj", "/CN=localhost",
         "-days", "2", "-out", path("ec_cert.pem")},
        {"openssl", "pkcs8", "-topk8", "-in", path("key8.pem"), "-passout", "pass:secret", "-out",
         path("enc.pem")},
    };
    for (const auto& command : commands) {
        if (run_program(command).exit_code != 0) {
            // command[1] is the openssl subcommand, so the message reads for example "openssl
            // failed: genpkey".
            throw std::runtime_error("openssl failed: " + command[1]);
        }
    }
    // The initialisers are positional and must follow the order of the fields in TestPem; all of
    // them are strings, so a swap would still compile.
    TestPem pem{read_file(dir / "cert.pem"), read_file(dir / "key8.pem"),
                read_file(dir / "key1.pem"), read_file(dir / "ec_cert.pem"),
                read_file(dir / "ec.pem"),   read_file(dir / "enc.pem")};
    // The form openssl writes depends on its version and options, so the PEM labels are checked
    // here instead of letting a test run on the wrong form. The labels cannot be confused: "BEGIN
    // PRIVATE KEY" is not part of "BEGIN RSA PRIVATE KEY".
    if (pem.key_pkcs1.find("BEGIN RSA PRIVATE KEY") == std::string::npos ||
        pem.ec_key_sec1.find("BEGIN EC PRIVATE KEY") == std::string::npos ||
        pem.key_pkcs8.find("BEGIN PRIVATE KEY") == std::string::npos) {
        throw std::runtime_error("openssl wrote unexpected key forms");
    }
    return pem;
}

namespace {

// Opens one TCP connection and drops it at once; only the success of the connect counts. family
// must match the address behind addr.
bool connects(const sockaddr* addr, socklen_t length, int family) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && ::connect(fd, addr, length) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

bool ipv6_loopback_available() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    // The port is left at 0, so the kernel picks one and the bind fails only for want of a usable
    // ::1, not because a port is taken.
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// True once the port answers on IPv4 loopback and, where the host has it, on
// IPv6 loopback: the server's listeners for the two families start apart.
bool can_connect(std::uint16_t port) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4.sin_port = htons(port);
    if (!connects(reinterpret_cast<sockaddr*>(&v4), sizeof v4, AF_INET)) return false;
    // Probed once per process, the first time an IPv4 connect succeeds, and kept for later polls.
    static const bool has_ipv6 = ipv6_loopback_available();
    if (!has_ipv6) return true;
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    v6.sin6_port = htons(port);
    return connects(reinterpret_cast<sockaddr*>(&v6), sizeof v6, AF_INET6);
}

}  // namespace

std::uint16_t free_port() { return cloudapi::testing::free_tcp_port(); }

std::optional<std::string> CurlResult::header(std::string_view name) const {
    // Only the last header block (after any 1xx or redirect blocks).
    std::string_view block = headers;
    auto last = block.rfind("HTTP/");
    if (last != std::string_view::npos) {
        block = block.substr(last);
    }
    std::optional<std::string> found;
    std::istringstream lines{std::string(block)};
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        auto colon = line.find(':');
        // Comparing the colon's position with the name's length rejects most lines cheaply and
        // keeps name[i] in bounds below: for "etag" the colon must stand at index 4. Lines without
        // a colon, such as the status line, fall out here too.
        if (colon == std::string::npos || colon != name.size()) {
            continue;
        }
        bool same = true;
        for (std::size_t i = 0; i < colon; ++i) {
            // tolower is undefined for negative values, so each char goes through unsigned char
            // first.
            if (std::tolower(static_cast<unsigned char>(line[i])) !=
                std::tolower(static_cast<unsigned char>(name[i]))) {
                same = false;
            }
        }
        if (same) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') {
                value.erase(0, 1);
            }
            // There is no early return, so the last of several equal headers wins. A header
            // without a value yields an empty string, while an absent one yields nullopt.
            found = value;
        }
    }
    return found;
}

CurlResult curl(const std::vector<std::string>& args) {
    static int counter = 0;
    auto dir = fs::path(std::getenv("TAVRIN_HOME")) / "web-tests" / "curl";
    fs::create_directories(dir);
    // The folder is not emptied between calls, so the running number keeps the files of one call
    // apart from the next: headers-1 and body-1, then headers-2 and body-2.
    std::string id = std::to_string(++counter);
    auto header_file = dir / ("headers-" + id);
    auto body_file = dir / ("body-" + id);
    // Headers and body go to files so that standard output carries only the -w text, for example
    // "200 1.1", which is split below into status and http_version. The caller's args are appended
    // and must include the URL.
    std::vector<std::string> command = {"curl",          "-s",
                                        "--max-time",    "60",
                                        "-D",            header_file.string(),
                                        "-o",            body_file.string(),
                                        "-w",            "%{http_code} %{http_version}"};
    command.insert(command.end(), args.begin(), args.end());
    auto run = run_program(command);
    CurlResult result;
    result.exit_code = run.exit_code;
    std::istringstream written(run.out);
    written >> result.status >> result.http_version;
    result.headers = read_file(header_file);
    result.body = read_file(body_file);
    fs::remove(header_file);
    fs::remove(body_file);
    return result;
}

WebServerRun::WebServerRun(cloudapi::settings::WebConfig web, cloudapi::web::WebHandlers handlers)
    : web_(std::move(web)) {
    cloudapi::kit::logging::set_level_sources(cloudapi::settings::settings_log_levels());
    if (auto logging = cloudapi::kit::logging::init_logging(); !logging) {
        throw std::runtime_error("logging: " + logging.error().diagnostic());
    }
    cloudapi::settings::update_system_settings(
        [](cloudapi::settings::SystemSettings& settings) { settings.file_log_level = cloudapi::settings::LogLevel::Debug; });
    // The port in the folder name keeps servers on different ports from wiping each other's
    // config.
    auto config_dir = fresh_dir("config-" + std::to_string(web_.http_port));
    cloudapi::settings::ConfigFile config(config_dir / "config.toml");
    cloudapi::settings::TomlConfig toml;
    toml.webconfig = web_;
    config.set_config(toml);
    ::testing::internal::CaptureStdout();
    auto started = cloudapi::kit::block_on(cloudapi::web::start_web_server(config, std::move(handlers)));
    // The capture is ended before the result is checked, so a failed start does not leave standard
    // output redirected for later tests.
    printed_ = ::testing::internal::GetCapturedStdout();
    if (!started) {
        throw std::runtime_error("start_web_server: " + started.error().diagnostic());
    }
    tasks_ = std::move(started->listeners);
    // Wait until the plain listener answers (or every listener has ended).
    for (int i = 0; i < 500 && !can_connect(web_.http_port); ++i) {
        bool all_finished = true;
        for (const auto& task : tasks_) {
            all_finished = all_finished && task.is_finished();
        }
        if (all_finished) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Four listeners is taken as the case with HTTPS running beside HTTP; with any other count the
    // HTTPS port is not waited for.
    if (tasks_.size() == 4) {
        for (int i = 0; i < 500 && !can_connect(web_.https_port); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

WebServerRun::~WebServerRun() {
    // All listeners are told to stop before the first join, so they wind down together. Joining
    // then makes sure none is still running when the object is gone.
    for (auto& task : tasks_) {
        task.abort();
    }
    for (auto& task : tasks_) {
        (void)cloudapi::kit::block_on(task.join());
    }
}

std::string WebServerRun::http_url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(web_.http_port) + std::string(path);
}

std::string WebServerRun::https_url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(web_.https_port) + std::string(path);
}

std::string main_log_text() {
    // Buffered lines must reach the files before they are read.
    cloudapi::kit::logging::flush_logging();
    std::string text;
    // Directory order is unspecified, so with several matching files the text is complete but
    // their sequence is not fixed.
    for (const auto& entry : fs::directory_iterator(cloudapi::kit::get_log_dir())) {
        auto name = entry.path().filename().string();
        if (entry.is_regular_file() && name.ends_with(".log") && !name.starts_with("backup")) {
            text += read_file(entry.path());
        }
    }
    return text;
}

}  // namespace test
