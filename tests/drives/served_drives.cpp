/*
 * Runs the real executable on a throwaway data folder with two auto-mounted accounts, so that
 * tests can compare what a drive shows with what its storage holds. The constructor writes the
 * accounts, `config.toml` and the settings; start() then launches the process and waits for both
 * mounts, and the storage and API helpers work on that same data folder. While the process runs, a
 * background thread keeps reading its output, so stop() has to join that thread before the exit
 * code or the output is taken. The free functions turn folder contents into sorted text that a
 * test can compare as one string.
 */
#include "served_drives.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "support/eventually.hpp"
#include "support/served_account.hpp"
#include "support/shell_command.hpp"

namespace cloudapi::testing {

namespace stdfs = std::filesystem;

const char* drive_kind_name(DriveKind kind) { return kind == DriveKind::Local ? "Local" : "WebDav"; }

namespace {

// The checkout, found from this file's path as the compiler saw it
// (relative to the build folder, where the tests run).
const stdfs::path kSourceDir =
    stdfs::absolute(stdfs::path(__FILE__).parent_path().parent_path().parent_path()).lexically_normal();

// `[[mount_points]]` is a TOML array of tables, so each call's text appends one more mount to the
// same config. The values go in unescaped: a quote or backslash in a name or path would break the
// file.
std::string mount_point_table(const std::string& name, const std::string& source,
                              const stdfs::path& mount_point) {
    return "\n[[mount_points]]\nname = \"" + name + "\"\nsource_path = \"" + source +
           "\"\nmount_point = \"" + mount_point.string() +
           "\"\nread_only = false\nuid = 0\ngid = 0\npermission = \"\"\nlocal_mount = "
           "true\nauto_mount = true\n";
}

}  // namespace

// local_root() reads both `home_` and `options_`, so it may be called only once the initialisers
// have run. The port is picked here once and a restart keeps it, as only the settings file is
// written again.
ServedDrives::ServedDrives(const std::string& name, ServedDrivesOptions options)
    : home_(stdfs::path(std::getenv("TAVRIN_HOME")) / name), options_(std::move(options)) {
    stdfs::remove_all(home_);
    stdfs::create_directories(local_root());
    save_webdav_and_local_accounts(home_, server_, local_root());
    port_ = free_tcp_port();
    std::ofstream(home_ / "config.toml")
        << "[webconfig]\nhttp_port = " << port_ << "\n"
        << mount_point_table("dav", "/dav", dav_mount_.path())
        << mount_point_table("local", "/local", local_mount_.path());
    write_settings();
}

// Replaces the whole settings file. The temporary folder's key is left out when no folder was
// given, rather than written empty.
void ServedDrives::write_settings() const {
    std::string settings = "{\"file_log_level\": \"Info\", \"dir_cache_ttl_secs\": 60, \"max_preprocess_tasks\": 4, \"max_process_tasks\": 4, \"upload_delay_secs\": " +
                           std::to_string(options_.upload_delay_secs);
    if (options_.temp_folder) {
        settings += ", \"temp_file_location\": \"" + options_.temp_folder->string() + "\"";
    }
    std::ofstream(home_ / "systemsettings.json", std::ios::trunc) << settings << "}";
}

ServedDrives::~ServedDrives() {
    if (run_) {
        // stop() also joins `drain_`; destroying a thread that is still joinable would end the
        // whole test program. It runs before the members go, so the process ends ahead of the
        // mount folders and the server it uses.
        if (!stopped_) stop();
        if (::testing::Test::HasFailure()) ADD_FAILURE() << "the service's output:\n" << output();
    }
    // The error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    stdfs::remove_all(home_, ec);
}

bool ServedDrives::start() {
    // Both flags are reset before the thread below starts: after a restart, a `stopping_` still
    // true would end its loop at once.
    stopping_ = false;
    stopped_ = false;
    run_ = std::make_unique<ExecutableRun>(home_, std::vector<std::string>{"Start-Service", "1"});
    if (!run_->wait_for_output("system initialized!")) {
        ADD_FAILURE() << "the service did not start\n" << run_->output();
        return false;
    }
    // Waits for a text that is not expected, just to keep the output being read, until stop() sets
    // `stopping_`. A second start() needs a stop() first, as assigning to a joinable thread
    // terminates the program.
    drain_ = std::thread([this] {
        while (!stopping_) run_->wait_for_output("\x01never", run_->output().size());
    });
    const bool up = eventually([&] { return mounted(dav_mount_.path()) && mounted(local_mount_.path()); },
                               std::chrono::seconds(60));
    if (!up) ADD_FAILURE() << "the drives were not mounted\n" << run_->output();
    return up;
}

// Gives -1 when nothing was ever started. A repeated call sends no second signal and only asks for
// the exit code again, so a test may call it before the destructor does.
int ServedDrives::stop() {
    if (!run_) return -1;
    if (!stopped_) {
        stopping_ = true;
        run_->signal(SIGTERM);
        if (drain_.joinable()) drain_.join();
    }
    stopped_ = true;
    return run_->wait_exit();
}

bool ServedDrives::restart_with_upload_delay(int upload_delay_secs) {
    stop();
    options_.upload_delay_secs = upload_delay_secs;
    write_settings();
    return start();
}

stdfs::path ServedDrives::mount(DriveKind kind) const {
    return kind == DriveKind::Local ? local_mount_.path() : dav_mount_.path();
}

stdfs::path ServedDrives::storage(DriveKind kind) const {
    return kind == DriveKind::Local ? local_root() : server_.share();
}

stdfs::path ServedDrives::local_root() const { return options_.local_root.value_or(home_ / "local-share"); }

void ServedDrives::put_in_storage(DriveKind kind, const std::string& relative,
                                  const std::string& content) const {
    if (kind == DriveKind::WebDav) {
        server_.write_file(relative, content);
    } else {
        write_whole(local_root() / relative, content);
    }
}

// Needs a started service. The JSON request is built by hand and put in single quotes for the
// shell, so `name` and `password` must hold no quotes or backslashes.
stdfs::path ServedDrives::make_encrypted_folder(DriveKind kind, const std::string& name,
                                               const std::string& password) const {
    const std::string parent = kind == DriveKind::Local ? "/local" : "/dav";
    const stdfs::path shown = mount(kind) / name;
    const std::string request = "{\"parent_path\": \"" + parent + "\", \"folder_name\": \"" + name +
                                "\", \"password\": \"" + password + "\", \"save_password\": true}";
    const auto made = shell("TAVRIN_HOME=" + shell_quoted(home_) + " /usr/bin/python3 " +
                            shell_quoted(kSourceDir / "scripts/tavrin-api") + " CreateEncryptedFolder '" +
                            request + "' 2>&1");
    if (made.status != 0) {
        ADD_FAILURE() << "CreateEncryptedFolder: " << made.out;
        return {};
    }
    if (!eventually([&] { return stdfs::is_directory(shown); }, std::chrono::seconds(60))) {
        ADD_FAILURE() << parent << "/" << name << " is not shown in the drive: " << made.out;
        return {};
    }
    return shown;
}

// The token is the first line of `device_token.txt`. `relative` goes into the URL as it is, so the
// caller encodes it where needed: "a.txt" on the local account becomes /dav/local/a.txt.
int ServedDrives::dav_put(DriveKind kind, const std::string& relative, const stdfs::path& body) const {
    std::ifstream token_file(home_ / "device_token.txt");
    std::string token;
    std::getline(token_file, token);
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/dav/" +
                            (kind == DriveKind::Local ? "local/" : "dav/") + relative;
    // `-g` keeps curl from expanding brackets and braces in the URL. Without `-f`, an HTTP error
    // still exits with 0, so a 507 answer is returned as 507 and not as -1.
    const auto result = shell("curl -s -g -o /dev/null -w '%{http_code}' -u 'user:" + token +
                              "' -T '" + body.string() + "' '" + url + "'");
    if (result.status != 0) return -1;
    return std::atoi(result.out.c_str());
}

SmallDisk::SmallDisk(std::size_t bytes) {
    std::random_device seed;
    path_ = stdfs::temp_directory_path() /
            ("tavrin-small-disk-" + std::to_string(::getpid()) + "-" + std::to_string(seed()));
    stdfs::create_directories(path_);
    // Mounting needs privileges; on failure the folder stays an ordinary one and mounted() tells
    // the test so.
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0,
                       ("size=" + std::to_string(bytes) + ",mode=0777").c_str()) == 0;
}

SmallDisk::~SmallDisk() {
    // Detaching works even while a file on the disk is still open. It must precede the removal,
    // since a mount point in use as one cannot be removed.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ec;
    stdfs::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_whole(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool write_whole(const stdfs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Closed before the check, because buffered bytes may reach the disk only here, and a full
    // disk would otherwise go unnoticed.
    out.close();
    return static_cast<bool>(out);
}

stdfs::path ServedDrives::temp_folder() const {
    return options_.temp_folder.value_or(home_ / "temp");
}

std::string ServedDrives::output() const {
    if (!run_) return {};
    // `drain_` is still reading from `run_` at this point, so a notice stands in for the output.
    if (!stopped_) return "(the output is shown once the service is stopped)";
    return run_->output();
}

// Each part of a relative path must be an encrypted name: with "x/y" where only x is one, the file
// is listed as "NOT SEALED x/y". A failure to decrypt the content ends in the same line.
std::string sealed_files_below(const stdfs::path& folder, const std::string& password) {
    const std::string script = R"(
import os, sys
sys.path.insert(0, sys.argv[1])
from tvcrypto_form import decrypt_name, decrypt_stored, is_encrypted_name
root, password = sys.argv[2], sys.argv[3]
lines = []
for place, _, names in os.walk(root):
    for name in names:
        stored = os.path.join(place, name)
        relative = os.path.relpath(stored, root)
        try:
            parts = [decrypt_name(p, password) if is_encrypted_name(p) else None for p in relative.split(os.sep)]
            if None in parts:
                raise ValueError(relative)
            with open(stored, "rb") as handle:
                plain = decrypt_stored(handle.read(), password)
            joined = "/".join(parts)
            lines.append(f"{joined}: {len(plain)}")
        except Exception:
            lines.append(f"NOT SEALED {relative}")
print("".join(line + chr(10) for line in sorted(lines)), end="")
)";
    // The exit status is not looked at; with stderr joined in, a Python error shows up in the
    // returned text and so in the failed comparison.
    const auto listed = shell("/usr/bin/python3 -c " + shell_quoted(script) + " " +
                              shell_quoted(kSourceDir / "tests/api/python") + " " + shell_quoted(folder) + " " +
                              shell_quoted(password) + " 2>&1");
    return listed.out;
}

// A 19-byte a.txt gives "a.txt: 19". Folders are not listed, a missing `folder` gives an empty
// string, and an error in the walk itself ends it with what was found so far.
std::string regular_files_below(const stdfs::path& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(folder, ec);
         !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
        // The service removes its temporary files while this looks: one
        // gone meanwhile is not listed.
        std::error_code gone;
        if (!it->is_regular_file(gone)) continue;
        const auto name = it->path().lexically_relative(folder);
        const auto size = it->file_size(gone);
        if (gone) continue;
        found.push_back(name.string() + ": " + std::to_string(size) + "\n");
    }
    // Directory order is unspecified, so only sorted lines compare reliably.
    std::sort(found.begin(), found.end());
    std::string lines;
    for (const auto& line : found) lines += line;
    return lines;
}

}  // namespace cloudapi::testing
