// The table of configured mount points: their options from "config.toml",
// the outcome of their last mount and, while mounted, the drive host that
// serves them. Start-up fills it and mounts the auto-mount points; the
// API's mount-point methods and shutdown work on the same table.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "settings/config.hpp"
#include "kit/core_error.hpp"
#include "drives/mount.hpp"
#include "kit/task.hpp"

namespace cloudapi::drives {

using kit::Result;
using kit::Task;
using kit::VoidResult;
using settings::ConfigFile;
using settings::MountOptions;

struct MountEntry {
    MountOptions options;
    // The display text of the last failed mount; empty otherwise.
    std::string message;
    // Present while mounted.
    std::shared_ptr<DriveHost> host;
};

// The outcome of a mount or unmount as announced to push subscribers and
// webhooks.
struct MountPointEvent {
    std::string action;
    std::string mount_point;
    std::string status;
    std::string reason;

    bool operator==(const MountPointEvent&) const = default;
};

class MountManager {
public:
    MountManager() = default;
    MountManager(const MountManager&) = delete;
    MountManager& operator=(const MountManager&) = delete;

    // Guards mount_points; held across mounts, never across a co_await.
    std::shared_mutex lock;
    std::unordered_map<std::string, MountEntry> mount_points;
};

// The process-wide table, built on first use.
MountManager& mount_manager();

// A copy of the configured mount points. GeneralFailure "config not loaded".
Result<std::vector<MountOptions>> get_mount_points(const ConfigFile& config);

// Mounts one mount point on a new host. GeneralFailure "can't init winfsp
// <diagnostic>" when mounts cannot be made; the mount's error otherwise.
// Blocks: not for a runtime worker.
Result<std::shared_ptr<DriveHost>> mount_drive(const MountOptions& options);

// Start-up step, run once after "system initialized!": fills the table
// from "config.toml", mounts the auto-mount points, lets the change
// dispatcher reach the mounted volumes and logs "mount manager loaded".
// Returns one "mount" event per table entry (entries not auto-mounted
// report "fail" with an empty reason) for the push and webhook paths.
// Blocks while mounting: run it on the blocking pool.
std::vector<MountPointEvent> load_and_auto_mount();

// Stores the table's mount points in "config.toml" (in the table's order).
// GeneralFailure "config not loaded", or the write's error.
Task<VoidResult> save_config();

// Shutdown: unmounts every mounted entry (pending requests drained) and
// returns one "unmount" event ("success", no reason) per entry that was
// mounted, in table order. Blocks: not for a runtime worker.
std::vector<MountPointEvent> unmount_all_drives();

}  // namespace cloudapi::drives
