// The mounted drive beside the local folder it shows and beside an rclone
// mount of the same folder, in one run: sequential reads of one large file
// (BENCH_MOUNT_FILE_MIB, 2048 by default) in 1 MiB reads and find + stat
// over 10,000 files, repeated BENCH_MOUNT_ROUNDS times (3 by default); then
// as many rounds of one sequential write of a new file (BENCH_MOUNT_WRITE_MIB,
// 2048 by default) in 1 MiB writes, ended by fsync and close, the sides
// taking turns (rclone through a second, writable mount).
//
// Each read round and side has two passes: cold, the first read after the
// file's cached pages were dropped (in the folder and in the mount, so the
// bytes come from the disk), and warm, the same read again right after.
// Prints every round, then the medians in MB/s and the ratios ours/direct
// (b/a) and ours/rclone (b/c) of each, the writes' with the spread of one
// round's ratio. BENCH_MOUNT_ROWS=write runs the writes alone. Skipped
// without /dev/fuse or rclone.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "settings/config.hpp"
#include "drives/mount.hpp"

#include "lib/local_folder_drive.hpp"
#include "lib/median.hpp"
#include "lib/mount_wait.hpp"
#include "storages/file_tree_links.hpp"

namespace {

namespace fs = std::filesystem;
using namespace cloudapi;
using Clock = std::chrono::steady_clock;

constexpr int kFileCount = 10000;
constexpr std::size_t kBlock = 1 << 20;

struct Setup {
    fs::path work;
    fs::path source;
    fs::path ours;
    fs::path peer;
    fs::path peer_rw;
    pid_t rclone = -1;
    pid_t rclone_rw = -1;
    cloudapi::drives::DriveHost host;
    bool ours_mounted = false;
    std::uint64_t file_bytes = 0;
    std::uint64_t write_bytes = 0;
};

Setup& setup() {
    static Setup s;
    return s;
}

bool prepare() {
    Setup& s = setup();
    if (::access("/dev/fuse", R_OK | W_OK) != 0 || std::system("command -v rclone >/dev/null") != 0) return false;
    const char* mib = std::getenv("BENCH_MOUNT_FILE_MIB");
    s.file_bytes = static_cast<std::uint64_t>(mib ? std::atoll(mib) : 2048) << 20;
    const char* write_mib = std::getenv("BENCH_MOUNT_WRITE_MIB");
    s.write_bytes = static_cast<std::uint64_t>(write_mib ? std::atoll(write_mib) : 2048) << 20;
    s.work = fs::temp_directory_path() / ("tavrin-mount-bench-" + std::to_string(::getpid()));
    s.source = s.work / "source";
    s.ours = s.work / "ours";
    s.peer = s.work / "rclone";
    s.peer_rw = s.work / "rclone-rw";
    fs::create_directories(s.source / "many");
    fs::create_directories(s.ours);
    fs::create_directories(s.peer);
    fs::create_directories(s.peer_rw);
    fs::create_directories(s.work / "home");
    ::setenv("TAVRIN_HOME", (s.work / "home").c_str(), 1);
    {
        std::vector<char> block(kBlock);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
        std::ofstream big(s.source / "big.bin", std::ios::binary);
        for (std::uint64_t done = 0; done < s.file_bytes; done += block.size()) big.write(block.data(), block.size());
    }
    for (int i = 0; i < kFileCount; ++i) {
        fs::create_directories(s.source / "many" / ("d" + std::to_string(i % 100)));
        std::ofstream(s.source / "many" / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i)));
    }

    if (!bench::mount_local_folder(s.host, s.source, s.ours)) return false;
    s.ours_mounted = true;

    s.rclone = ::fork();
    if (s.rclone == 0) {
        ::execlp("rclone", "rclone", "mount", s.source.c_str(), s.peer.c_str(), "--read-only",
                 "--vfs-cache-mode", "off", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (!bench::wait_for_mount(s.peer, 200)) return false;
    s.rclone_rw = ::fork();
    if (s.rclone_rw == 0) {
        ::execlp("rclone", "rclone", "mount", s.source.c_str(), s.peer_rw.c_str(), "--vfs-cache-mode", "off",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return bench::wait_for_mount(s.peer_rw, 200);
}

void teardown() {
    Setup& s = setup();
    if (s.ours_mounted) cloudapi::drives::unmount_winfsp(s.host, s.ours.string());
    for (const auto& [pid, point] : {std::pair{s.rclone, s.peer}, std::pair{s.rclone_rw, s.peer_rw}}) {
        if (pid <= 0) continue;
        bench::lazy_unmount(point);
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(s.work, ec);
}

// Drops the clean cached pages of one file (as far as the kernel lets go).
void drop_cached_pages(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) return;
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// One whole sequential read; MB/s, 0 on a short read.
double read_pass(const fs::path& file) {
    std::vector<char> buffer(kBlock);
    const auto start = Clock::now();
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    std::uint64_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<std::uint64_t>(n);
    ::close(fd);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (total != setup().file_bytes) return 0;
    return static_cast<double>(total) / 1e6 / seconds;
}

// One sequential write of a new file in `folder`, then fsync and close; MB/s,
// 0 on a failure or when the folder's disk side did not get every byte.
double write_pass(const fs::path& folder) {
    Setup& s = setup();
    std::vector<char> buffer(kBlock);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<char>(i * 131 + 7);
    const fs::path file = folder / "written.bin";
    const auto start = Clock::now();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 0;
    bool ok = true;
    for (std::uint64_t done = 0; ok && done < s.write_bytes; done += kBlock) {
        ok = ::write(fd, buffer.data(), buffer.size()) == static_cast<ssize_t>(buffer.size());
    }
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::error_code ec;
    ok = ok && fs::file_size(s.source / "written.bin", ec) == s.write_bytes;
    fs::remove(file, ec);
    fs::remove(s.source / "written.bin", ec);
    return ok ? static_cast<double>(s.write_bytes) / 1e6 / seconds : 0;
}

// One find + stat over the many small files; seconds.
double list_pass(const fs::path& root) {
    const auto start = Clock::now();
    std::size_t seen = 0;
    for (const auto& item : fs::recursive_directory_iterator(root / "many")) {
        struct stat st {};
        if (::stat(item.path().c_str(), &st) == 0) ++seen;
    }
    if (seen < kFileCount) return 0;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double ratio(double ours, double other) { return other > 0 ? ours / other : 0; }

// The read and find + stat rounds and their medians; false on a short pass.
bool read_rows(int rounds) {
    Setup& s = setup();
    const std::array<std::pair<const char*, fs::path>, 3> sides{
        {{"direct", s.source}, {"ours", s.ours}, {"rclone", s.peer}}};
    std::map<std::string, std::vector<double>> cold, warm, list;
    std::printf("file %llu MiB, 1 MiB reads, %d rounds\n", static_cast<unsigned long long>(s.file_bytes >> 20),
                rounds);
    bool ok = true;
    for (int round = 1; round <= rounds; ++round) {
        for (const auto& [name, root] : sides) {
            drop_cached_pages(s.source / "big.bin");
            drop_cached_pages(root / "big.bin");
            const double first = read_pass(root / "big.bin");
            const double second = read_pass(root / "big.bin");
            std::vector<double> listing;
            for (int i = 0; i < 3; ++i) listing.push_back(list_pass(root));
            const double list_seconds = bench::median(listing);
            ok = ok && first > 0 && second > 0 && list_seconds > 0;
            cold[name].push_back(first);
            warm[name].push_back(second);
            list[name].push_back(list_seconds);
            std::printf("round %d %-6s  cold %8.0f MB/s  warm %8.0f MB/s  find+stat %7.3f s\n", round, name, first,
                        second, list_seconds);
            std::fflush(stdout);
        }
    }
    std::printf("medians:\n");
    for (const auto& [name, root] : sides) {
        std::printf("  %-6s  cold %8.0f MB/s  warm %8.0f MB/s  find+stat %7.3f s\n", name, bench::median(cold[name]),
                    bench::median(warm[name]), bench::median(list[name]));
    }
    const auto speed = [&](auto& table, const char* name) { return bench::median(table[name]); };
    std::printf("cold read ours/direct (b/a): %.2f\n", ratio(speed(cold, "ours"), speed(cold, "direct")));
    std::printf("cold read ours/rclone (b/c): %.2f\n", ratio(speed(cold, "ours"), speed(cold, "rclone")));
    std::printf("warm read ours/direct (b/a): %.2f\n", ratio(speed(warm, "ours"), speed(warm, "direct")));
    std::printf("warm read ours/rclone (b/c): %.2f\n", ratio(speed(warm, "ours"), speed(warm, "rclone")));
    std::printf("find+stat speed ours/direct (b/a): %.2f\n", ratio(speed(list, "direct"), speed(list, "ours")));
    std::printf("find+stat speed ours/rclone (b/c): %.2f\n", ratio(speed(list, "rclone"), speed(list, "ours")));
    if (!ok) std::printf("mount_compare: a pass read short or missed files\n");
    return ok;
}

// The write rounds, the sides taking turns, and their medians with the
// lowest and highest ratio of one round; false on a failed pass.
bool write_rows(int rounds) {
    Setup& s = setup();
    const std::array<std::pair<const char*, fs::path>, 3> sides{
        {{"direct", s.source}, {"ours", s.ours}, {"rclone", s.peer_rw}}};
    std::map<std::string, std::vector<double>> written;
    std::printf("write %llu MiB, 1 MiB writes, fsync, %d rounds\n",
                static_cast<unsigned long long>(s.write_bytes >> 20), rounds);
    bool ok = true;
    for (int round = 1; round <= rounds; ++round) {
        for (const auto& [name, root] : sides) {
            const double speed = write_pass(root);
            ok = ok && speed > 0;
            written[name].push_back(speed);
            std::printf("round %d %-6s  write %8.0f MB/s\n", round, name, speed);
            std::fflush(stdout);
        }
    }
    const auto speed = [&](const char* name) { return bench::median(written[name]); };
    std::printf("write medians: direct %8.0f MB/s  ours %8.0f MB/s  rclone %8.0f MB/s\n", speed("direct"),
                speed("ours"), speed("rclone"));
    const auto print_ratio = [&](const char* label, const char* other, const char* goal) {
        double lo = 0, hi = 0;
        for (std::size_t i = 0; i < written["ours"].size(); ++i) {
            const double r = ratio(written["ours"][i], written[other][i]);
            lo = i == 0 ? r : std::min(lo, r);
            hi = i == 0 ? r : std::max(hi, r);
        }
        std::printf("write %s: %.2f (rounds %.2f-%.2f; provisional goal %s)\n", label,
                    ratio(speed("ours"), speed(other)), lo, hi, goal);
    };
    print_ratio("ours/direct (b/a)", "direct", ">= 0.5");
    print_ratio("ours/rclone (b/c)", "rclone", ">= 1.1");
    if (!ok) std::printf("mount_compare: a write pass failed or wrote short\n");
    return ok;
}

}  // namespace

int main() {
    cloudapi::storages::link_file_tree();
    if (!prepare()) {
        std::printf("mount_compare: FUSE or rclone unavailable, skipped\n");
        teardown();
        return 0;
    }
    const char* rounds_text = std::getenv("BENCH_MOUNT_ROUNDS");
    const int rounds = std::max(1, rounds_text ? std::atoi(rounds_text) : 3);
    const char* rows = std::getenv("BENCH_MOUNT_ROWS");
    bool ok = true;
    if (!rows || std::string(rows) != "write") ok = read_rows(rounds);
    ok = write_rows(rounds) && ok;
    teardown();
    return ok ? 0 : 1;
}
