// A local-folder account and a WebDAV account on apache2, saved in a fresh
// data folder, each auto-mounted by the real executable: for tests that run
// ordinary Linux programs on both drives and look at what reached the
// storages behind them.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "mount_fixture.hpp"
#include "support/executable_run.hpp"
#include "support/webdav_servers.hpp"

namespace cloudapi::testing {

enum class DriveKind { Local, WebDav };

const char* drive_kind_name(DriveKind kind);

struct ServedDrivesOptions {
    // Seconds an upload waits after its file's last close.
    int upload_delay_secs = 0;
    // The temporary-file folder; the data folder's "temp" when none.
    std::optional<std::filesystem::path> temp_folder;
    // The local-folder account's folder; "local-share" of the data folder
    // when none.
    std::optional<std::filesystem::path> local_root;
};

class ServedDrives {
public:
    ServedDrives(const std::string& name, ServedDrivesOptions options);
    ~ServedDrives();
    ServedDrives(const ServedDrives&) = delete;
    ServedDrives& operator=(const ServedDrives&) = delete;

    // Starts the executable and waits for both mounts; false (with the
    // failure added to the running test) when they do not come up.
    bool start();
    // SIGTERM; the exit code.
    int stop();
    // Stops the executable and starts it again with another upload delay;
    // false as start() is.
    bool restart_with_upload_delay(int upload_delay_secs);

    // Where the account's drive is mounted.
    std::filesystem::path mount(DriveKind kind) const;
    // The folder that holds the account's files: the apache2 share or the
    // local folder.
    std::filesystem::path storage(DriveKind kind) const;
    // A file put straight into the account's storage (as the server's own
    // user for apache2).
    void put_in_storage(DriveKind kind, const std::string& relative, const std::string& content) const;
    // A PUT of `body` over "/dav" to the account's folder: the HTTP status,
    // -1 when curl failed.
    int dav_put(DriveKind kind, const std::string& relative, const std::filesystem::path& body) const;
    // Makes the encrypted folder `name` (password saved) in the account's
    // root through the API and waits until the drive shows it unlocked:
    // its path in the drive, empty (with the failure added to the running
    // test) when it does not come.
    std::filesystem::path make_encrypted_folder(DriveKind kind, const std::string& name,
                                                const std::string& password) const;
    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path temp_folder() const;
    std::uint16_t port() const { return port_; }
    // What the executable printed; complete once it is stopped (its output
    // is read all along, so that a chatty log never blocks it).
    std::string output() const;
    ExecutableRun* run() { return run_.get(); }

private:
    std::filesystem::path local_root() const;
    void write_settings() const;

    std::filesystem::path home_;
    ServedDrivesOptions options_;
    std::uint16_t port_ = 0;
    WebDavTestServer server_{WebDavTestServer::Kind::Apache};
    MountFolder dav_mount_;
    MountFolder local_mount_;
    std::unique_ptr<ExecutableRun> run_;
    std::thread drain_;
    std::atomic<bool> stopping_{false};
    bool stopped_ = false;
};

// A small tmpfs mounted at a new folder for the test, unmounted at the end.
class SmallDisk {
public:
    explicit SmallDisk(std::size_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    const std::filesystem::path& path() const { return path_; }
    bool mounted() const { return mounted_; }

private:
    std::filesystem::path path_;
    bool mounted_ = false;
};

std::string read_whole(const std::filesystem::path& path);
bool write_whole(const std::filesystem::path& path, const std::string& content);

// Every regular file below the stored folder of an encrypted folder, as
// "plain relative path: plain size" lines, sorted; a name or content that
// does not open with `password` reads "NOT SEALED <stored path>".
std::string sealed_files_below(const std::filesystem::path& folder, const std::string& password);

// Every regular file below `folder`, as "relative path: size" lines.
std::string regular_files_below(const std::filesystem::path& folder);

}  // namespace cloudapi::testing
