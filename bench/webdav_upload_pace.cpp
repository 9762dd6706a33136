// The upload queue's pace for small files: WEBDAV_UPLOAD_FILES (120 by
// default) files of 4 KiB copied into the mounted drive of a WebDAV account
// on a local apache2 (mod_dav_fs, Basic auth), beside `rclone mount` of the
// same share (its write cache on, uploading at once after each close). Our
// drive runs twice: with the default settings and with max_process_tasks and
// max_preprocess_tasks at 16. Each side copies into a fresh folder of its
// own, WEBDAV_UPLOAD_TURNS turns (3 by default). Timed from the copy's
// return until the last file is whole on the server; the pace is the files
// that reached the server per second between the first and the last
// arrival. Prints every run, then the medians and spreads (min-max) and the
// pace ratios ours/rclone. Skipped without /dev/fuse, apache2 or rclone.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drives/mount.hpp"
#include "kit/runtime.hpp"
#include "settings/system_settings.hpp"
#include "transfers/download/reaper.hpp"
#include "transfers/queue/scheduler.hpp"
#include "transfers/queue/transfer_queue.hpp"
#include "transfers/queue/file_system_upload_hand_off.hpp"

#include "lib/apache_dav.hpp"
#include "lib/child_process.hpp"
#include "lib/local_drive.hpp"
#include "lib/median.hpp"
#include "lib/mount_wait.hpp"
#include "lib/webdav_folder.hpp"
#include "storages/file_tree_links.hpp"

namespace {

using cloudapi::kit::TaskHandle;
using cloudapi::kit::spawn_task;
using cloudapi::kit::transfer_runtime;
using cloudapi::settings::SystemSettings;
using cloudapi::settings::get_system_settings;
using cloudapi::settings::update_system_settings;
using cloudapi::transfers::download::start_downloader_tasks;
using cloudapi::transfers::queue::run_upload_queue;
using cloudapi::transfers::queue::transfer_queue;
using cloudapi::transfers::queue::install_upload_hand_off;

namespace fs = std::filesystem;
using namespace cloudapi;
using cloudapi::kit::block_on;
using cloudapi::transfers::download::stop_downloader_tasks;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "bench";
constexpr const char* kPassword = "benchpass";
constexpr std::size_t kFileBytes = 4096;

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
    TaskHandle<void> queue;
};

State& state() {
    static State s;
    return s;
}

// The empty check covers a call made before run has set the paths. The mount is detached before
// the child that serves it is stopped.
void unmount_peer() {
    State& s = state();
    if (!s.peer.empty() && bench::mounted(s.peer)) bench::lazy_unmount(s.peer);
    bench::stop_child(s.rclone);
}

bool start_apache() {
    State& s = state();
    return bench::start_apache_dav(s.work, kUser, kPassword, s.port, s.apache);
}

std::string url() { return bench::dav_url(state().port); }

// Runs twice on a normal exit, once from main and once inside cleanup; the flag keeps
// unmount_winfsp to a single call. The check after it detaches a mount point that is still in
// place, including one left by a mount that reported an error.
void unmount_ours() {
    State& s = state();
    if (s.ours_mounted) cloudapi::drives::unmount_winfsp(s.host, s.ours.string());
    s.ours_mounted = false;
    if (!s.ours.empty() && bench::mounted(s.ours)) bench::lazy_unmount(s.ours);
}

// The order matters: both mount points lie inside the work folder, so they have to be gone before
// remove_all walks it, or the deletion would go through the live drives to the share. Apache stops
// after the mounts that talk to it.
void cleanup() {
    State& s = state();
    unmount_ours();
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

// Our drive of the share, mounted in this process with the upload queue
// running as the service runs it.
bool mount_ours() {
    State& s = state();
    if (!bench::add_webdav_folder(url(), kUser, kPassword)) return false;
    start_downloader_tasks();
    install_upload_hand_off();
    // The handle stays in the shared state so that main can join the queue once it has been asked
    // to stop.
    s.queue = spawn_task(transfer_runtime(), run_upload_queue(transfer_queue()));
    auto done = bench::mount_local_drive(s.host, "webdav", s.ours);
    if (!done) {
        std::printf("mount: %s\n", done.error().display().c_str());
        return false;
    }
    // Set before the wait, so that a drive which mounts but never becomes ready is still unmounted
    // by unmount_ours.
    s.ours_mounted = true;
    return bench::wait_for_mount(s.ours, 400);
}

// The remote is spelled out as a connection string, so the config file needs no entry for it. The
// url sits in single quotes because its colons would otherwise end the string early. All strings
// are built before the fork, which leaves the child nothing to do but exec.
bool mount_rclone() {
    State& s = state();
    const std::string pass = bench::rclone_obscured(kPassword);
    if (pass.empty()) return false;
    const std::string remote = ":webdav,url='" + url() + "',user=" + kUser + ",pass=" + pass + ":";
    const std::string config = (s.work / "rclone.conf").string();
    const std::string cache = (s.work / "rclone-cache").string();
    s.rclone = ::fork();
    // If exec fails, _exit ends the child without running the parent's exit handlers or flushing
    // its copied stdio buffers. The parent notices only because the mount never appears.
    if (s.rclone == 0) {
        ::execlp("rclone", "rclone", "mount", remote.c_str(), s.peer.c_str(), "--config", config.c_str(),
                 "--cache-dir", cache.c_str(), "--vfs-cache-mode", "writes", "--vfs-write-back", "0s",
                 "--log-level", "ERROR", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return s.rclone > 0 && bench::wait_for_mount(s.peer, 400);
}

// The figures count only when ok is true, which copy_and_wait sets as its last step; an early
// return can leave some of them filled in.
struct Run {
    double copy_seconds = 0;
    // From the copy's return to the last file whole on the server.
    double drain_seconds = 0;
    // Files per second between the first and the last arrival.
    double pace = 0;
    bool ok = false;
};

// Files named f* of kFileBytes in `folder` on the server's disk.
std::size_t arrived(const fs::path& folder) {
    std::size_t count = 0;
    std::error_code ec;
    // A folder that does not exist on the server yet sets ec and gives a count of 0, so the caller
    // can poll from the start. An error midway ends the loop with the files counted so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Kept apart from ec so that a file vanishing between the listing and the size query is
        // skipped without ending the loop. Comparing the exact size leaves out files that are
        // still being written.
        std::error_code size_ec;
        if (name.starts_with("f") && it->file_size(size_ec) == kFileBytes && !size_ec) ++count;
    }
    return count;
}

// Writes the files through the mount but watches for them in the share folder on the server's
// disk, so a file held only in a drive's cache does not count. `files` must be at least 1, which
// run ensures. The folder must be new, since mkdir fails on an existing one.
Run copy_and_wait(const fs::path& mount, const std::string& folder, int files) {
    Run run;
    const fs::path target = mount / folder;
    if (::mkdir(target.c_str(), 0755) != 0) {
        std::perror(("mkdir " + target.string()).c_str());
        return run;
    }
    std::vector<char> body(kFileBytes, 'x');
    const auto start = Clock::now();
    for (int i = 0; i < files; ++i) {
        const fs::path file = target / ("f" + std::to_string(i) + ".txt");
        const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        // A short write counts as a failure, and so does a failing close, because a FUSE drive may
        // report an error only when the file is closed.
        if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size()) ||
            ::close(fd) != 0) {
            std::perror(("copy " + file.string()).c_str());
            return run;
        }
    }
    const auto copied = Clock::now();
    run.copy_seconds = std::chrono::duration<double>(copied - start).count();
    const fs::path on_server = state().share / folder;
    std::optional<Clock::time_point> first;
    // The allowance grows with the load: 120 files get 30 + 120 = 150 seconds from the end of the
    // copy.
    const auto give_up = copied + std::chrono::seconds(30 + files);
    std::size_t count = 0;
    while (Clock::now() < give_up) {
        count = arrived(on_server);
        // This is the time of the poll that first saw a file, so it can be late by one sleep plus
        // the time of a scan, and several files may already be there.
        if (count > 0 && !first) first = Clock::now();
        if (count >= static_cast<std::size_t>(files)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto last = Clock::now();
    if (count < static_cast<std::size_t>(files)) {
        std::printf("only %zu of %d files reached the server\n", count, files);
        return run;
    }
    run.drain_seconds = std::chrono::duration<double>(last - copied).count();
    // The first arrival opens the span, so files - 1 arrivals are divided by it: 120 files first
    // seen at 2 s and complete at 36 s give 119 / 34 = 3.5 files/s. With a span of 0.05 s or less
    // the pace is all files over the drain time, taken as at least 0.01 s to avoid dividing by
    // zero.
    const double span = std::chrono::duration<double>(last - (first ? *first : copied)).count();
    // Files arriving within one poll of each other have no span to speak of.
    run.pace = span > 0.05 ? (files - 1) / span : files / std::max(run.drain_seconds, 0.01);
    run.ok = true;
    return run;
}

// Changes the settings of the running process, so one mounted drive serves both of our sides
// without a remount.
void set_slots(std::uint64_t slots) {
    update_system_settings([slots](SystemSettings& settings) {
        settings.max_process_tasks = slots;
        settings.max_preprocess_tasks = slots;
    });
}

struct Figures {
    std::vector<double> drain;
    std::vector<double> pace;
};

// Both lists must hold at least one value, because the min and max iterators are dereferenced. run
// keeps to this by having at least one turn and by returning before the summary if a run failed.
void print_side(const char* name, const Figures& f) {
    const auto [dmin, dmax] = std::minmax_element(f.drain.begin(), f.drain.end());
    const auto [pmin, pmax] = std::minmax_element(f.pace.begin(), f.pace.end());
    std::printf("  %-10s after the copy %7.2f s (%.2f-%.2f)  pace %7.2f files/s (%.2f-%.2f)\n", name,
                bench::median(f.drain), *dmin, *dmax, bench::median(f.pace), *pmin, *pmax);
}

int run() {
    State& s = state();
    if (::access("/dev/fuse", R_OK | W_OK) != 0 || ::access("/usr/sbin/apache2", X_OK) != 0 ||
        std::system("command -v rclone >/dev/null && command -v fusermount3 >/dev/null") != 0) {
        // A missing tool ends with code 0, so a machine without them does not report a failure.
        std::printf("webdav_upload_pace: FUSE, apache2 or rclone unavailable, skipped\n");
        return 0;
    }
    const char* files_text = std::getenv("WEBDAV_UPLOAD_FILES");
    // Text that is not a number, zero and negative values fall back to the default: "abc" parses
    // as 0 and gives 120.
    const int files = files_text && std::atoi(files_text) > 0 ? std::atoi(files_text) : 120;
    const char* turns_text = std::getenv("WEBDAV_UPLOAD_TURNS");
    const int turns = turns_text && std::atoi(turns_text) > 0 ? std::atoi(turns_text) : 3;
    // The process id keeps benches running at the same time out of each other's folders.
    s.work = fs::temp_directory_path() / ("tavrin-upload-pace-" + std::to_string(::getpid()));
    s.share = s.work / "share";
    s.ours = s.work / "ours";
    s.peer = s.work / "rclone";
    fs::create_directories(s.share);
    fs::create_directories(s.ours);
    fs::create_directories(s.peer);
    fs::create_directories(s.work / "home");
    ::setenv("TAVRIN_HOME", (s.work / "home").c_str(), 1);
    if (!start_apache()) {
        std::printf("webdav_upload_pace: apache2 did not come up (see its error.log)\n");
        return 1;
    }
    // rclone is not started when our own mount fails. Whatever did start is taken down by main
    // after the return.
    if (!mount_ours() || !mount_rclone()) {
        std::printf("webdav_upload_pace: a mount failed\n");
        return 1;
    }
    // Read before the first set_slots call; a later read would return the slots of the latest run.
    const std::uint64_t default_slots = get_system_settings().max_process_tasks;
    std::printf("share %s, %d files of 4 KiB per run, %d turns, upload_delay_secs %llu\n", url().c_str(), files,
                turns, static_cast<unsigned long long>(get_system_settings().upload_delay_secs));
    std::fflush(stdout);
    std::map<std::string, Figures> figures;
    const std::vector<std::string> sides{"ours", "ours-16", "rclone"};
    bool ok = true;
    for (int turn = 0; turn < turns; ++turn) {
        // With three sides, turn 0 runs ours, ours-16, rclone and turn 1 runs ours-16, rclone,
        // ours, so no side keeps the same place in every turn when there are several.
        for (std::size_t i = 0; i < sides.size(); ++i) {
            // The first side moves on by one each turn.
            const std::string& side = sides[(i + static_cast<std::size_t>(turn)) % sides.size()];
            if (side != "rclone") set_slots(side == "ours" ? default_slots : 16);
            const fs::path& mount = side == "rclone" ? s.peer : s.ours;
            // All sides write to the same share, so side and turn together keep the names
            // distinct, as in "ours-0", "ours-16-0" and "rclone-0".
            const std::string folder = side + "-" + std::to_string(turn);
            const Run r = copy_and_wait(mount, folder, files);
            ok = ok && r.ok;
            // The other runs still take place and print their figures, but ok stays false and the
            // summary is left out.
            if (!r.ok) continue;
            figures[side].drain.push_back(r.drain_seconds);
            figures[side].pace.push_back(r.pace);
            std::printf("turn %d %-8s copy %6.2f s  after the copy %7.2f s  pace %7.2f files/s\n", turn + 1,
                        side.c_str(), r.copy_seconds, r.drain_seconds, r.pace);
            std::fflush(stdout);
        }
    }
    set_slots(default_slots);
    if (!ok) {
        std::printf("webdav_upload_pace: a run did not reach the server\n");
        return 1;
    }
    std::printf("medians (spread):\n");
    for (const auto& side : sides) print_side(side.c_str(), figures[side]);
    // A zero median here makes both ratios print as 0 instead of dividing by it. Otherwise 3.5
    // files/s against 7 gives 0.50.
    const double peer = bench::median(figures["rclone"].pace);
    std::printf("pace ours/rclone: %.2f (default settings; goal >= 3.5 files/s)\n",
                peer > 0 ? bench::median(figures["ours"].pace) / peer : 0);
    std::printf("pace ours-16/rclone: %.2f (16 slots; goal >= 25 files/s)\n",
                peer > 0 ? bench::median(figures["ours-16"].pace) / peer : 0);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main() {
    cloudapi::storages::link_file_tree();
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // Stays 1 if run throws, so an exception ends in a failure code after the same teardown as a
    // normal return.
    int code = 1;
    try {
        code = run();
    } catch (const std::exception& e) {
        std::printf("webdav_upload_pace: %s\n", e.what());
    }
    State& s = state();
    // Unmounting first stops new files from entering the queue through the drive. The queue is
    // then stopped and joined while Apache is still up, and cleanup ends the server last.
    unmount_ours();
    // Empty when run returned before the queue was started, as on a skipped bench.
    if (s.queue) {
        transfer_queue().request_stop();
        block_on(s.queue.join());
    }
    block_on(stop_downloader_tasks(std::chrono::seconds(5)));
    cleanup();
    return code;
}
