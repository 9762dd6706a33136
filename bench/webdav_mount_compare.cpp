// A WebDAV share served by a local apache2 (mod_dav_fs, Basic auth) read
// through the mounted drive and through `rclone mount` of the same share:
// one sequential read of one large file (WEBDAV_BENCH_MB, 1024 by default),
// each on a fresh mount so that neither side reads from a cache the other
// filled, WEBDAV_BENCH_TURNS turns (3 by default) with the side that goes
// first alternating, after an untimed read has put the share's file in the
// page cache. The first read takes 128 KiB (the first byte: open + that
// read), the next the rest of the first MiB (the first MiB after the first
// byte), the others 1 MiB each. Prints throughput (MiB/s), the two
// start-up times (ms) and the ratios ours/rclone of the medians. Skipped
// without /dev/fuse, apache2 or rclone.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "settings/config.hpp"
#include "transfers/download/reaper.hpp"
#include "drives/mount.hpp"
#include "kit/runtime.hpp"

#include "lib/apache_dav.hpp"
#include "lib/child_process.hpp"
#include "lib/local_drive.hpp"
#include "lib/median.hpp"
#include "lib/mount_wait.hpp"
#include "lib/webdav_folder.hpp"
#include "storages/file_tree_links.hpp"

namespace {

using cloudapi::kit::block_on;
using cloudapi::transfers::download::start_downloader_tasks;
using cloudapi::transfers::download::stop_downloader_tasks;

namespace fs = std::filesystem;
using namespace cloudapi;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "bench";
constexpr const char* kPassword = "benchpass";
// The drive's per-file read buffer (max_buffer_pool_size_mb by default).
constexpr const char* kReadAhead = "128M";
constexpr std::size_t kBlock = 1 << 20;

struct State {
    fs::path work;
    fs::path share;
    fs::path ours;
    fs::path peer;
    std::uint16_t port = 0;
    pid_t apache = -1;
    pid_t rclone = -1;
    bool ours_mounted = false;
    cloudapi::drives::DriveHost host;
    std::uint64_t file_bytes = 0;
    // A child that mounts our drive once and reads (see run_ours): it
    // leaves the work folder and the peers to its parent.
    bool child = false;
};

State& state() {
    static State s;
    return s;
}

void fill_block(std::vector<char>& block, std::uint64_t index) {
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + index * 7);
}

void unmount_peer() {
    State& s = state();
    if (!s.peer.empty() && bench::mounted(s.peer)) bench::lazy_unmount(s.peer);
    bench::stop_child(s.rclone);
}

void unmount_ours() {
    State& s = state();
    if (s.ours_mounted) cloudapi::drives::unmount_winfsp(s.host, s.ours.string());
    s.ours_mounted = false;
    if (!s.ours.empty() && bench::mounted(s.ours)) bench::lazy_unmount(s.ours);
}

void cleanup() {
    State& s = state();
    unmount_ours();
    if (s.child) return;
    unmount_peer();
    bench::stop_child(s.apache);
    if (!s.work.empty()) {
        std::error_code ec;
        fs::remove_all(s.work, ec);
    }
}

void on_signal(int) {
    cleanup();
    ::_exit(130);
}

bool start_apache() {
    State& s = state();
    return bench::start_apache_dav(s.work, kUser, kPassword, s.port, s.apache);
}

std::string url() { return bench::dav_url(state().port); }

struct Measurement {
    double first_byte_ms = 0;
    // From the first byte to the end of the first MiB.
    double first_mib_ms = 0;
    double seconds = 0;
    std::uint64_t bytes = 0;
    std::uint64_t mismatched_blocks = 0;
    bool ok = false;
    double mib_per_s() const { return seconds > 0 ? static_cast<double>(bytes) / (1 << 20) / seconds : 0; }
};

// Reads `want` bytes at the file's position into `into`, fewer only at its end.
std::size_t read_full(int fd, char* into, std::size_t want) {
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = ::read(fd, into + got, want - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

constexpr std::size_t kFirstRead = 128 * 1024;

Measurement read_once(const fs::path& file) {
    Measurement m;
    std::vector<char> buffer(kBlock);
    std::vector<char> expected(kBlock);
    const auto start = Clock::now();
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) {
        std::perror(("open " + file.string()).c_str());
        return m;
    }
    std::uint64_t index = 0;
    for (;;) {
        // A full 1 MiB block unless the file ends; the first in two reads.
        std::size_t got = 0;
        if (index == 0) {
            got = read_full(fd, buffer.data(), kFirstRead);
            const auto first = Clock::now();
            m.first_byte_ms = std::chrono::duration<double, std::milli>(first - start).count();
            if (got == kFirstRead) got += read_full(fd, buffer.data() + got, kBlock - got);
            m.first_mib_ms = std::chrono::duration<double, std::milli>(Clock::now() - first).count();
        } else {
            got = read_full(fd, buffer.data(), kBlock);
        }
        if (got == 0) break;
        fill_block(expected, index);
        if (std::memcmp(buffer.data(), expected.data(), got) != 0) ++m.mismatched_blocks;
        m.bytes += got;
        ++index;
        if (got < kBlock) break;
    }
    ::close(fd);
    m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    m.ok = m.bytes == state().file_bytes && m.mismatched_blocks == 0;
    return m;
}

// Our drive mounted in this process and read once (the child's work).
std::optional<Measurement> mount_and_read_ours() {
    State& s = state();
    if (!bench::add_webdav_folder(url(), kUser, kPassword)) return std::nullopt;
    auto done = bench::mount_local_drive(s.host, "webdav", s.ours);
    if (!done) {
        std::printf("mount: %s\n", done.error().display().c_str());
        return std::nullopt;
    }
    s.ours_mounted = true;
    if (!bench::wait_for_mount(s.ours, 400)) return std::nullopt;
    Measurement m = read_once(s.ours / "big.bin");
    unmount_ours();
    return m;
}

// Each of our reads runs in a fresh process of this program, on a fresh
// mount with nothing cached, as rclone's does; the process first starts
// the downloads' background work (the HTTP engines, the reaper) as the
// service does at start-up, before any drive is mounted.
std::optional<Measurement> run_ours() {
    State& s = state();
    static int turn = 0;
    ++turn;
    const fs::path point = s.work / ("ours-" + std::to_string(turn));
    const fs::path home = s.work / ("home-" + std::to_string(turn));
    fs::create_directories(point);
    fs::create_directories(home);
    int out[2];
    if (::pipe(out) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        const std::string port = std::to_string(s.port);
        const std::string bytes = std::to_string(s.file_bytes);
        ::setenv("TAVRIN_HOME", home.c_str(), 1);
        ::execl("/proc/self/exe", "webdav_mount_compare", "--ours-once", point.c_str(), port.c_str(),
                bytes.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char chunk[512];
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof(chunk))) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
    Measurement m;
    unsigned long long bytes = 0;
    unsigned long long mismatched = 0;
    const auto at = text.find("RESULT ");
    if (at == std::string::npos ||
        std::sscanf(text.c_str() + at, "RESULT %lf %lf %lf %llu %llu", &m.first_byte_ms, &m.first_mib_ms,
                    &m.seconds, &bytes, &mismatched) != 5) {
        std::printf("%s", text.c_str());
        return std::nullopt;
    }
    m.bytes = bytes;
    m.mismatched_blocks = mismatched;
    m.ok = m.bytes == s.file_bytes && m.mismatched_blocks == 0;
    return m;
}

// The child: mounts at argv[2] the share on 127.0.0.1:argv[3] whose file
// has argv[4] bytes, reads it once and prints its figures.
int run_child(char** argv) {
    State& s = state();
    s.child = true;
    s.ours = argv[2];
    s.port = static_cast<std::uint16_t>(std::atoi(argv[3]));
    s.file_bytes = std::strtoull(argv[4], nullptr, 10);
    // Started as the service starts them, before any mount.
    start_downloader_tasks();
    const auto m = mount_and_read_ours();
    block_on(stop_downloader_tasks(std::chrono::seconds(5)));
    if (!m) return 1;
    std::printf("RESULT %.4f %.4f %.6f %llu %llu\n", m->first_byte_ms, m->first_mib_ms, m->seconds,
                static_cast<unsigned long long>(m->bytes), static_cast<unsigned long long>(m->mismatched_blocks));
    return 0;
}

std::optional<Measurement> run_rclone() {
    State& s = state();
    const std::string pass = bench::rclone_obscured(kPassword);
    if (pass.empty()) return std::nullopt;
    const std::string remote = ":webdav,url='" + url() + "',user=" + kUser + ",pass=" + pass + ":";
    const std::string config = (s.work / "rclone.conf").string();
    s.rclone = ::fork();
    if (s.rclone == 0) {
        ::execlp("rclone", "rclone", "mount", remote.c_str(), s.peer.c_str(), "--read-only", "--config",
                 config.c_str(), "--vfs-cache-mode", "off", "--buffer-size", kReadAhead, "--vfs-read-ahead",
                 kReadAhead, "--log-level", "ERROR", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (s.rclone < 0 || !bench::wait_for_mount(s.peer, 400)) return std::nullopt;
    Measurement m = read_once(s.peer / "big.bin");
    unmount_peer();
    return m;
}

void print(const char* name, const Measurement& m) {
    std::printf("%-7s read %llu MiB: %8.1f MiB/s  %8.2f s  first byte %7.2f ms  first MiB after it %7.2f ms%s\n",
                name, static_cast<unsigned long long>(m.bytes >> 20), m.mib_per_s(), m.seconds, m.first_byte_ms,
                m.first_mib_ms, m.ok ? "" : "  (SHORT OR WRONG READ)");
    std::fflush(stdout);
}

double median_of(const std::vector<Measurement>& runs, double (*figure)(const Measurement&)) {
    std::vector<double> values;
    for (const auto& m : runs) values.push_back(figure(m));
    return bench::median(values);
}

double ratio(double ours, double peer) { return peer > 0 ? ours / peer : 0; }

int run() {
    State& s = state();
    if (::access("/dev/fuse", R_OK | W_OK) != 0 || ::access("/usr/sbin/apache2", X_OK) != 0 ||
        std::system("command -v rclone >/dev/null && command -v fusermount3 >/dev/null") != 0) {
        std::printf("webdav_mount_compare: FUSE, apache2 or rclone unavailable, skipped\n");
        return 0;
    }
    const char* mb = std::getenv("WEBDAV_BENCH_MB");
    const std::uint64_t mib = mb && std::atoll(mb) > 0 ? static_cast<std::uint64_t>(std::atoll(mb)) : 1024;
    s.file_bytes = mib << 20;
    s.work = fs::temp_directory_path() / ("tavrin-webdav-bench-" + std::to_string(::getpid()));
    s.share = s.work / "share";
    s.ours = s.work / "ours";
    s.peer = s.work / "rclone";
    fs::create_directories(s.share);
    fs::create_directories(s.ours);
    fs::create_directories(s.peer);
    fs::create_directories(s.work / "home");
    ::setenv("TAVRIN_HOME", (s.work / "home").c_str(), 1);
    {
        std::vector<char> block(kBlock);
        std::ofstream big(s.share / "big.bin", std::ios::binary);
        for (std::uint64_t i = 0; i < mib; ++i) {
            fill_block(block, i);
            big.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    bench::give_to_www_data(s.share / "big.bin");
    if (!start_apache()) {
        std::printf("webdav_mount_compare: apache2 did not come up (see its error.log)\n");
        return 1;
    }
    std::printf("share %s, file %llu MiB, 1 MiB reads, one read per fresh mount, read-ahead %s\n", url().c_str(),
                static_cast<unsigned long long>(mib), kReadAhead);
    std::fflush(stdout);

    const char* turns_text = std::getenv("WEBDAV_BENCH_TURNS");
    const int turns = turns_text && std::atoi(turns_text) > 0 ? std::atoi(turns_text) : 3;
    {
        // Untimed: the share's file goes to the page cache for both sides.
        std::vector<char> block(kBlock);
        const int fd = ::open((s.share / "big.bin").c_str(), O_RDONLY);
        while (fd >= 0 && read_full(fd, block.data(), kBlock) > 0) {
        }
        if (fd >= 0) ::close(fd);
    }
    std::vector<Measurement> ours_runs;
    std::vector<Measurement> peer_runs;
    for (int turn = 0; turn < turns; ++turn) {
        for (int side = 0; side < 2; ++side) {
            const bool ours_now = (side == 0) == (turn % 2 == 0);
            auto m = ours_now ? run_ours() : run_rclone();
            if (!m) {
                std::printf("webdav_mount_compare: %s mount failed\n", ours_now ? "our" : "rclone");
                return 1;
            }
            print(ours_now ? "ours" : "rclone", *m);
            (ours_now ? ours_runs : peer_runs).push_back(*m);
        }
    }
    const auto speed = [](const Measurement& m) { return m.mib_per_s(); };
    const auto first_byte = [](const Measurement& m) { return m.first_byte_ms; };
    const auto first_mib = [](const Measurement& m) { return m.first_mib_ms; };
    std::printf("(%d turns, the first side alternating, medians)\n", turns);
    std::printf("throughput ours/rclone: %.2f (above 1: ours faster)\n",
                ratio(median_of(ours_runs, speed), median_of(peer_runs, speed)));
    std::printf("first byte ours/rclone: %.2f (%.2f ms, %.2f ms; below 1: ours sooner)\n",
                ratio(median_of(ours_runs, first_byte), median_of(peer_runs, first_byte)),
                median_of(ours_runs, first_byte), median_of(peer_runs, first_byte));
    std::printf("first MiB after the first byte ours/rclone: %.2f (%.2f ms, %.2f ms; goal <= 0.7)\n",
                ratio(median_of(ours_runs, first_mib), median_of(peer_runs, first_mib)),
                median_of(ours_runs, first_mib), median_of(peer_runs, first_mib));
    const auto ok = [](const std::vector<Measurement>& runs) {
        return std::all_of(runs.begin(), runs.end(), [](const Measurement& m) { return m.ok; });
    };
    return ok(ours_runs) && ok(peer_runs) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    cloudapi::storages::link_file_tree();
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    int code = 1;
    try {
        code = argc == 5 && std::string_view(argv[1]) == "--ours-once" ? run_child(argv) : run();
    } catch (const std::exception& e) {
        std::printf("webdav_mount_compare: %s\n", e.what());
    }
    cleanup();
    return code;
}
