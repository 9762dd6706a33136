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
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drives/mount.hpp"
#include "http_client/http_client.hpp"
#include "kit/runtime.hpp"
#include "settings/system_settings.hpp"
#include "storages/webdav/webdav_api.hpp"
#include "transfers/download/reaper.hpp"
#include "transfers/queue/scheduler.hpp"
#include "transfers/queue/transfer_queue.hpp"
#include "vfs/fs/create.hpp"
#include "vfs/fs/upload_handoff.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "vfs/virtual_file_system.hpp"

namespace {

namespace fs = std::filesystem;
using namespace cloudapi;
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
    drive::DriveHost host;
    TaskHandle<void> queue;
};

State& state() {
    static State s;
    return s;
}

bool running_as_root() { return ::geteuid() == 0; }

std::string htpasswd_line(const std::string& user, const std::string& password) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest);
    unsigned char encoded[64] = {};
    EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return user + ":{SHA}" + reinterpret_cast<const char*>(encoded) + "\n";
}

std::uint16_t free_port() {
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

bool listening(std::uint16_t port) {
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

bool mounted(const fs::path& point) {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        if (line.find(" " + point.string() + " ") != std::string::npos) return true;
    }
    return false;
}

bool wait_for_mount(const fs::path& point) {
    for (int i = 0; i < 400; ++i) {
        if (mounted(point)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void give_to_www_data(const fs::path& path) {
    if (!running_as_root()) return;
    if (const passwd* user = ::getpwnam("www-data")) (void)::chown(path.c_str(), user->pw_uid, user->pw_gid);
}

void stop_child(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 60; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

void unmount_peer() {
    State& s = state();
    if (!s.peer.empty() && mounted(s.peer)) {
        (void)std::system(("fusermount3 -u -z '" + s.peer.string() + "' 2>/dev/null").c_str());
    }
    stop_child(s.rclone);
}

bool start_apache() {
    State& s = state();
    const fs::path lock = s.work / "lock";
    fs::create_directories(lock);
    std::ofstream(s.work / "htpasswd") << htpasswd_line(kUser, kPassword);
    fs::permissions(s.work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    give_to_www_data(s.share);
    give_to_www_data(lock);
    s.port = free_port();
    const std::string b = s.work.string();
    std::string conf = "ServerRoot \"" + b + "\"\n" + "Listen 127.0.0.1:" + std::to_string(s.port) + "\n" +
                       "ServerName 127.0.0.1\n" + "PidFile " + b + "/apache.pid\n" + "ErrorLog " + b +
                       "/error.log\n" + "LogLevel warn\n" + "Mutex file:" + b + " default\n" +
                       "DefaultRuntimeDir " + b + "\n" + "LimitRequestBody 0\n";
    for (const char* module : {"mpm_event", "authn_core", "authn_file", "authz_core", "authz_user", "auth_basic",
                               "dav", "dav_fs", "alias"}) {
        conf += std::string("LoadModule ") + module + "_module /usr/lib/apache2/modules/mod_" + module + ".so\n";
    }
    if (running_as_root()) conf += "User www-data\nGroup www-data\n";
    conf += "DavLockDB " + b + "/lock/DavLock\n" + "Alias /dav " + b + "/share\n" + "<Directory " + b +
            "/share>\n" + "  Dav On\n" + "  AuthType Basic\n" + "  AuthName \"bench\"\n" + "  AuthUserFile " +
            b + "/htpasswd\n" + "  Require valid-user\n" + "</Directory>\n";
    const fs::path conf_path = s.work / "httpd.conf";
    std::ofstream(conf_path) << conf;
    s.apache = ::fork();
    if (s.apache == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::execl("/usr/sbin/apache2", "apache2", "-f", conf_path.c_str(), "-DFOREGROUND",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return s.apache > 0 && listening(s.port);
}

std::string url() { return "http://127.0.0.1:" + std::to_string(state().port) + "/dav"; }

std::string obscured_password() {
    std::FILE* pipe = ::popen((std::string("rclone obscure '") + kPassword + "'").c_str(), "r");
    if (pipe == nullptr) return {};
    char line[512] = {};
    std::string out;
    if (std::fgets(line, sizeof(line), pipe) != nullptr) out = line;
    ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

void unmount_ours() {
    State& s = state();
    if (s.ours_mounted) drive::unmount_winfsp(s.host, s.ours.string());
    s.ours_mounted = false;
    if (!s.ours.empty() && mounted(s.ours)) {
        (void)std::system(("fusermount3 -u -z '" + s.ours.string() + "' 2>/dev/null").c_str());
    }
}

void cleanup() {
    State& s = state();
    unmount_ours();
    unmount_peer();
    stop_child(s.apache);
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
    auto made = api::WebDavAPI::create(api::WebDavLoginInfo{url(), kUser, kPassword},
                                       get_http_client(false, false));
    if (!made) {
        std::printf("webdav account: %s\n", made.error().display().c_str());
        return false;
    }
    std::shared_ptr<api::WebDavAPI> storage = std::move(*made);
    cloud_api_registry().insert(storage, "/webdav-" + storage->api_user());
    auto added = block_on(create_dir_with_api(*get_file_system(), "/webdav", storage));
    if (!added) {
        std::printf("add account: %s\n", added.error().display().c_str());
        return false;
    }
    start_downloader_tasks();
    install_upload_hand_off();
    s.queue = spawn_task(transfer_runtime(), run_upload_queue(transfer_queue()));
    MountOptions options;
    options.name = "webdav";
    options.source_path = "/webdav";
    options.mount_point = s.ours.string();
    options.local_mount = true;
    auto done = drive::mount_winfsp(s.host, options);
    if (!done) {
        std::printf("mount: %s\n", done.error().display().c_str());
        return false;
    }
    s.ours_mounted = true;
    return wait_for_mount(s.ours);
}

bool mount_rclone() {
    State& s = state();
    const std::string pass = obscured_password();
    if (pass.empty()) return false;
    const std::string remote = ":webdav,url='" + url() + "',user=" + kUser + ",pass=" + pass + ":";
    const std::string config = (s.work / "rclone.conf").string();
    const std::string cache = (s.work / "rclone-cache").string();
    s.rclone = ::fork();
    if (s.rclone == 0) {
        ::execlp("rclone", "rclone", "mount", remote.c_str(), s.peer.c_str(), "--config", config.c_str(),
                 "--cache-dir", cache.c_str(), "--vfs-cache-mode", "writes", "--vfs-write-back", "0s",
                 "--log-level", "ERROR", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return s.rclone > 0 && wait_for_mount(s.peer);
}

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
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code size_ec;
        if (name.starts_with("f") && it->file_size(size_ec) == kFileBytes && !size_ec) ++count;
    }
    return count;
}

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
    const auto give_up = copied + std::chrono::seconds(30 + files);
    std::size_t count = 0;
    while (Clock::now() < give_up) {
        count = arrived(on_server);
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
    const double span = std::chrono::duration<double>(last - (first ? *first : copied)).count();
    // Files arriving within one poll of each other have no span to speak of.
    run.pace = span > 0.05 ? (files - 1) / span : files / std::max(run.drain_seconds, 0.01);
    run.ok = true;
    return run;
}

void set_slots(std::uint64_t slots) {
    update_system_settings([slots](SystemSettings& settings) {
        settings.max_process_tasks = slots;
        settings.max_preprocess_tasks = slots;
    });
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Figures {
    std::vector<double> drain;
    std::vector<double> pace;
};

void print_side(const char* name, const Figures& f) {
    const auto [dmin, dmax] = std::minmax_element(f.drain.begin(), f.drain.end());
    const auto [pmin, pmax] = std::minmax_element(f.pace.begin(), f.pace.end());
    std::printf("  %-10s after the copy %7.2f s (%.2f-%.2f)  pace %7.2f files/s (%.2f-%.2f)\n", name,
                median(f.drain), *dmin, *dmax, median(f.pace), *pmin, *pmax);
}

int run() {
    State& s = state();
    if (::access("/dev/fuse", R_OK | W_OK) != 0 || ::access("/usr/sbin/apache2", X_OK) != 0 ||
        std::system("command -v rclone >/dev/null && command -v fusermount3 >/dev/null") != 0) {
        std::printf("webdav_upload_pace: FUSE, apache2 or rclone unavailable, skipped\n");
        return 0;
    }
    const char* files_text = std::getenv("WEBDAV_UPLOAD_FILES");
    const int files = files_text && std::atoi(files_text) > 0 ? std::atoi(files_text) : 120;
    const char* turns_text = std::getenv("WEBDAV_UPLOAD_TURNS");
    const int turns = turns_text && std::atoi(turns_text) > 0 ? std::atoi(turns_text) : 3;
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
    if (!mount_ours() || !mount_rclone()) {
        std::printf("webdav_upload_pace: a mount failed\n");
        return 1;
    }
    const std::uint64_t default_slots = get_system_settings().max_process_tasks;
    std::printf("share %s, %d files of 4 KiB per run, %d turns, upload_delay_secs %llu\n", url().c_str(), files,
                turns, static_cast<unsigned long long>(get_system_settings().upload_delay_secs));
    std::fflush(stdout);
    std::map<std::string, Figures> figures;
    const std::vector<std::string> sides{"ours", "ours-16", "rclone"};
    bool ok = true;
    for (int turn = 0; turn < turns; ++turn) {
        for (std::size_t i = 0; i < sides.size(); ++i) {
            // The first side moves on by one each turn.
            const std::string& side = sides[(i + static_cast<std::size_t>(turn)) % sides.size()];
            if (side != "rclone") set_slots(side == "ours" ? default_slots : 16);
            const fs::path& mount = side == "rclone" ? s.peer : s.ours;
            const std::string folder = side + "-" + std::to_string(turn);
            const Run r = copy_and_wait(mount, folder, files);
            ok = ok && r.ok;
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
    const double peer = median(figures["rclone"].pace);
    std::printf("pace ours/rclone: %.2f (default settings; goal >= 3.5 files/s)\n",
                peer > 0 ? median(figures["ours"].pace) / peer : 0);
    std::printf("pace ours-16/rclone: %.2f (16 slots; goal >= 25 files/s)\n",
                peer > 0 ? median(figures["ours-16"].pace) / peer : 0);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main() {
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    int code = 1;
    try {
        code = run();
    } catch (const std::exception& e) {
        std::printf("webdav_upload_pace: %s\n", e.what());
    }
    State& s = state();
    unmount_ours();
    if (s.queue) {
        transfer_queue().request_stop();
        block_on(s.queue.join());
    }
    block_on(stop_downloader_tasks(std::chrono::seconds(5)));
    cleanup();
    return code;
}
