// Shared by the HTTP client tests: running a task to its end, real peers
// (tinyproxy, microsocks) started on loopback ports, and reading the lines
// the tests made the log file write.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kit/data_dir.hpp"
#include "kit/logging/logging.hpp"
#include "platform/child_process.hpp"
#include "settings/log_levels.hpp"
#include "settings/system_settings.hpp"
#include "kit/runtime.hpp"
#include "support/reserved_ports.hpp"

namespace cloudapi::testing {

using cloudapi::kit::Task;
using cloudapi::kit::block_on;
using cloudapi::kit::get_log_dir;
using cloudapi::kit::logging::flush_logging;
using cloudapi::kit::logging::init_logging;
using cloudapi::settings::LogLevel;
using cloudapi::settings::SystemSettings;
using cloudapi::settings::settings_log_levels;
using cloudapi::settings::update_system_settings;

template <class T>
T run(Task<T> task) {
    return block_on(std::move(task));
}

// A port nobody listens on, reserved for this process (see free_tcp_port).
inline std::uint16_t free_port() { return free_tcp_port(); }

// A socket listening on a port of its own on 127.0.0.1; `port` gets the port.
inline int listen_on_loopback(std::uint16_t& port, int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, backlog);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

inline bool accepts_connections(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

inline std::filesystem::path test_folder(const std::string& name) {
    auto folder = std::filesystem::path(std::getenv("TAVRIN_HOME")) / "http-tests" / name;
    std::filesystem::create_directories(folder);
    return folder;
}

// A peer program listening on a loopback port, ended when this goes.
class Peer {
public:
    Peer(const std::string& program, std::vector<std::string> args, std::uint16_t port) : port_(port) {
        platform::SpawnOptions options{.program = program, .args = std::move(args)};
        options.std_out = platform::StdStream::Null;
        options.std_err = platform::StdStream::Null;
        auto child = platform::spawn_process(options);
        if (!child) throw std::runtime_error("cannot start " + options.program + ": " + child.error().display());
        child_ = std::move(*child);
        // Started in the background: wait until it listens (or give up).
        for (int i = 0; i < 500 && !accepts_connections(port_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!accepts_connections(port_)) {
            stop();
            throw std::runtime_error(program + " does not listen on port " + std::to_string(port_));
        }
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() { stop(); }

    std::uint16_t port() const { return port_; }

private:
    void stop() {
        auto ended = run(platform::terminate_gracefully(child_, std::chrono::milliseconds(2000)));
        (void)ended;
    }

    std::uint16_t port_;
    platform::ChildProcess child_;
};

// tinyproxy on a free port; with credentials it asks for basic authentication.
inline std::unique_ptr<Peer> start_tinyproxy(const std::string& name, const std::string& user = {},
                                             const std::string& password = {}) {
    std::uint16_t port = free_port();
    auto config = test_folder(name) / "tinyproxy.conf";
    std::ofstream out(config);
    out << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nAllow 127.0.0.1\n"
        << "LogLevel Critical\n";
    if (!user.empty()) out << "BasicAuth " << user << " " << password << "\n";
    out.close();
    return std::make_unique<Peer>("/usr/bin/tinyproxy", std::vector<std::string>{"-d", "-c", config.string()},
                                  port);
}

// microsocks on a free port; with credentials it requires them.
inline std::unique_ptr<Peer> start_microsocks(const std::string& user = {}, const std::string& password = {}) {
    std::uint16_t port = free_port();
    std::vector<std::string> args{"-i", "127.0.0.1", "-p", std::to_string(port)};
    if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", password});
    return std::make_unique<Peer>("/usr/bin/microsocks", std::move(args), port);
}

// Logging into the data folder's log file at every level, set up once.
inline void log_everything_to_file() {
    static const bool ready = [] {
        update_system_settings([](SystemSettings& s) { s.file_log_level = LogLevel::Trace; });
        kit::logging::set_level_sources(settings_log_levels());
        auto ok = init_logging();
        return ok.has_value();
    }();
    ASSERT_TRUE(ready);
}

// The log lines written so far that contain `marker`.
inline std::vector<std::string> log_lines_with(const std::string& marker) {
    flush_logging();
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::directory_iterator(get_log_dir())) {
        if (entry.path().extension() != ".log" || entry.path().filename().string().starts_with("backup")) continue;
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            if (line.find(marker) != std::string::npos) lines.push_back(line);
        }
    }
    return lines;
}

}  // namespace cloudapi::testing
