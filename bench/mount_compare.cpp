// The mounted drive beside the local folder it shows and beside an rclone
// mount of the same folder, in one run: sequential read of one large file
// (BENCH_MOUNT_FILE_MIB, 2048 by default) and find + stat over 10,000
// files. BM_<Group>_Peer (rclone) against BM_<Group>_Ours gives b/c; the
// program also prints b/a against the direct reads. Skipped (no
// benchmarks registered) without /dev/fuse or rclone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/apilocalfile.hpp"
#include "cloud_api_registry.hpp"
#include "config.hpp"
#include "drive/mount.hpp"
#include "fs/create.hpp"
#include "util/runtime.hpp"
#include "virtual_file_system.hpp"

namespace {

namespace fs = std::filesystem;
using namespace cloudapi;

constexpr int kFileCount = 10000;

struct Setup {
    fs::path work;
    fs::path source;
    fs::path ours;
    fs::path peer;
    pid_t rclone = -1;
    drive::DriveHost host;
    std::uint64_t file_bytes = 0;
    std::map<std::string, double> seconds;
};

Setup& setup() {
    static Setup s;
    return s;
}

bool wait_for_mount(const fs::path& point) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream mounts("/proc/self/mountinfo");
        std::string line;
        while (std::getline(mounts, line)) {
            if (line.find(" " + point.string() + " ") != std::string::npos) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool prepare() {
    Setup& s = setup();
    if (::access("/dev/fuse", R_OK | W_OK) != 0 || std::system("command -v rclone >/dev/null") != 0) return false;
    const char* mib = std::getenv("BENCH_MOUNT_FILE_MIB");
    s.file_bytes = static_cast<std::uint64_t>(mib ? std::atoll(mib) : 2048) << 20;
    s.work = fs::temp_directory_path() / ("tavrin-mount-bench-" + std::to_string(::getpid()));
    s.source = s.work / "source";
    s.ours = s.work / "ours";
    s.peer = s.work / "rclone";
    fs::create_directories(s.source / "many");
    fs::create_directories(s.ours);
    fs::create_directories(s.peer);
    {
        std::vector<char> block(1 << 20);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
        std::ofstream big(s.source / "big.bin", std::ios::binary);
        for (std::uint64_t done = 0; done < s.file_bytes; done += block.size()) big.write(block.data(), block.size());
    }
    for (int i = 0; i < kFileCount; ++i) {
        fs::create_directories(s.source / "many" / ("d" + std::to_string(i % 100)));
        std::ofstream(s.source / "many" / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i)));
    }

    auto storage = std::make_shared<api::LocalFsAPI>(s.source.string());
    cloud_api_registry().insert(storage, "/bench");
    auto vfs = get_file_system();
    if (!block_on(create_dir_with_api(*vfs, "/bench", storage))) return false;
    MountOptions options;
    options.name = "bench";
    options.source_path = "/bench";
    options.mount_point = s.ours.string();
    options.local_mount = true;
    if (!drive::mount_winfsp(s.host, options)) return false;

    s.rclone = ::fork();
    if (s.rclone == 0) {
        ::execlp("rclone", "rclone", "mount", s.source.c_str(), s.peer.c_str(), "--read-only",
                 "--vfs-cache-mode", "off", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return wait_for_mount(s.peer);
}

void teardown() {
    Setup& s = setup();
    drive::unmount_winfsp(s.host, s.ours.string());
    if (s.rclone > 0) {
        std::system(("fusermount3 -u -z '" + s.peer.string() + "' 2>/dev/null").c_str());
        ::kill(s.rclone, SIGTERM);
        ::waitpid(s.rclone, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(s.work, ec);
}

void sequential_read(benchmark::State& state, const fs::path& root, const std::string& key) {
    std::vector<char> buffer(1 << 20);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int fd = ::open((root / "big.bin").c_str(), O_RDONLY);
        std::uint64_t total = 0;
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += n;
        ::close(fd);
        if (total != setup().file_bytes) state.SkipWithError("short read");
        setup().seconds[key] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * setup().file_bytes));
}

void find_stat(benchmark::State& state, const fs::path& root, const std::string& key) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::size_t seen = 0;
        for (const auto& item : fs::recursive_directory_iterator(root / "many")) {
            struct stat st {};
            if (::stat(item.path().c_str(), &st) == 0) ++seen;
        }
        if (seen < kFileCount) state.SkipWithError("missing files");
        setup().seconds[key] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
}

void report() {
    auto& t = setup().seconds;
    const auto ratio = [&](const std::string& a, const std::string& b) {
        return t[a] > 0 && t[b] > 0 ? t[b] / t[a] : 0.0;
    };
    std::printf("read throughput ours/direct (b/a): %.2f\n", ratio("read_ours", "read_direct"));
    std::printf("read throughput ours/rclone (b/c): %.2f\n", ratio("read_ours", "read_peer"));
    std::printf("find+stat speed ours/direct (b/a): %.2f\n", ratio("list_ours", "list_direct"));
    std::printf("find+stat speed ours/rclone (b/c): %.2f\n", ratio("list_ours", "list_peer"));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!prepare()) {
        std::printf("mount_compare: FUSE or rclone unavailable, skipped\n");
        teardown();
        return 0;
    }
    Setup& s = setup();
    benchmark::RegisterBenchmark("BM_SeqRead_Direct", [&](auto& st) { sequential_read(st, s.source, "read_direct"); })
        ->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_SeqRead_Ours", [&](auto& st) { sequential_read(st, s.ours, "read_ours"); })
        ->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_SeqRead_Peer", [&](auto& st) { sequential_read(st, s.peer, "read_peer"); })
        ->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_FindStat_Direct", [&](auto& st) { find_stat(st, s.source, "list_direct"); })
        ->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_FindStat_Ours", [&](auto& st) { find_stat(st, s.ours, "list_ours"); })
        ->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_FindStat_Peer", [&](auto& st) { find_stat(st, s.peer, "list_peer"); })
        ->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    report();
    teardown();
    benchmark::Shutdown();
    return 0;
}
