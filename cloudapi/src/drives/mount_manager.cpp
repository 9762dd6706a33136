/*
 * Builds the mount table from the configuration at start-up, passes change events to the mounted
 * volumes while the program runs, and takes the volumes down at shutdown. The functions that touch
 * the table lock it themselves, so a caller must not already hold its lock. Where a host's own
 * lock is needed too, it is taken after the table's lock or without it, never before.
 */
#include "drives/mount_manager.hpp"

#include <mutex>

#include "drives/notify.hpp"
#include "vfs/drive_change_sink.hpp"
#include "vfs/fs/push_stream.hpp"
#include "kit/logging/logging.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::drives {

using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::fail;
using kit::spawn_blocking;
using settings::ConfigFile;
using settings::MountOptions;
using settings::config_file;
using vfs::ChangeEvent;
using vfs::set_drive_change_sink;
using vfs::fs::MountNotice;
using vfs::fs::broadcast_push_message;

namespace {

constexpr std::string_view kMainTarget = "cloudapi::main_funcs";

// Hands each change of the tree to every mounted volume that shows it,
// whose notification then runs at once.
void queue_for_drives(const ChangeEvent& event, const vfs::DriveNoticePtr& notice) {
    MountManager& manager = mount_manager();
    // Shared access is enough because the entries are only read. Holding it for the whole loop
    // also keeps each host owned by the table while its volumes are visited.
    std::shared_lock guard(manager.lock);
    for (auto& [key, entry] : manager.mount_points) {
        if (!entry.host) continue;
        std::shared_lock host_guard(entry.host->lock);
        for (auto& [point, volume] : entry.host->file_systems) {
            // queue_change() stands first in the condition, so a volume without a timer is still
            // offered the change and only the early firing is skipped.
            if (queue_change(*volume.context, event, notice) && volume.timer) volume.timer->fire_now();
        }
    }
}

}  // namespace

MountManager& mount_manager() {
    static MountManager manager;
    return manager;
}

Result<std::vector<MountOptions>> get_mount_points(const ConfigFile& config) {
    const auto loaded = config.config();
    if (!loaded) return fail(ErrorKind::GeneralFailure, "config not loaded");
    // A configuration without a mount point list yields an empty list, which counts as success.
    return loaded->mount_points.value_or(std::vector<MountOptions>{});
}

Result<std::shared_ptr<DriveHost>> mount_drive(const MountOptions& options) {
    if (auto loaded = load_winfsp_dll(); !loaded) {
        return fail(ErrorKind::GeneralFailure, "can't init winfsp " + loaded.error().diagnostic());
    }
    auto host = std::make_shared<DriveHost>();
    if (auto mounted = mount_winfsp(*host, options); !mounted) return fail(mounted.error());
    return host;
}

std::vector<MountPointEvent> load_and_auto_mount() {
    std::vector<MountPointEvent> events;
    auto options = get_mount_points(config_file());
    if (options) {
        MountManager& manager = mount_manager();
        // Held until the results are broadcast, so other threads that take the lock see the table
        // either before or after the whole fill, not halfway.
        std::unique_lock guard(manager.lock);
        for (const MountOptions& mount : *options) {
            MountEntry entry{mount, {}, nullptr};
            if (mount.auto_mount) {
                auto host = mount_drive(mount);
                if (host) {
                    entry.host = std::move(*host);
                } else {
                    // A failed mount is recorded and the loop goes on, so one bad mount point does
                    // not stop the others.
                    entry.message = host.error().display();
                }
            }
            manager.mount_points.insert_or_assign(mount.mount_point, std::move(entry));
        }
        for (const auto& [key, entry] : manager.mount_points) {
            events.push_back({"mount", key, entry.host ? "success" : "fail", entry.message});
        }
        // A change arriving on another thread from here on waits in queue_for_drives() until this
        // block releases the table.
        set_drive_change_sink(queue_for_drives);
        // A broadcast never waits for a subscriber.
        for (const MountPointEvent& event : events) {
            broadcast_push_message(
                MountNotice{event.action, event.mount_point, event.status, event.reason});
        }
    }
    TV_INFO(kMainTarget, "mount manager loaded");
    return events;
}

Task<VoidResult> save_config() {
    std::vector<MountOptions> list;
    {
        MountManager& manager = mount_manager();
        // The block ends before the co_await below: a std::shared_mutex must be unlocked by the
        // thread that locked it, and a coroutine may resume on another.
        std::unique_lock guard(manager.lock);
        for (const auto& [key, entry] : manager.mount_points) list.push_back(entry.options);
    }
    auto store = [list = std::move(list)]() mutable {
        return config_file().store_mount_points(std::move(list));
    };
    co_return co_await spawn_blocking(std::move(store));
}

std::vector<MountPointEvent> unmount_all_drives() {
    MountManager& manager = mount_manager();
    std::vector<std::shared_ptr<DriveHost>> hosts;
    std::vector<MountPointEvent> events;
    {
        std::unique_lock guard(manager.lock);
        for (auto& [key, entry] : manager.mount_points) {
            if (!entry.host) continue;
            // Once the host is out of the table, queue_for_drives() skips the entry and a second
            // call finds nothing left to unmount.
            hosts.push_back(std::move(entry.host));
            entry.host.reset();
            events.push_back({"unmount", key, "success", ""});
        }
    }
    for (const auto& host : hosts) {
        std::vector<std::string> points;
        {
            std::shared_lock guard(host->lock);
            // The names are copied so that unmount_winfsp() runs with this lock released and with
            // no iterator into file_systems held here.
            for (const auto& [point, volume] : host->file_systems) points.push_back(point);
        }
        for (const std::string& point : points) unmount_winfsp(*host, point);
    }
    return events;
}

}  // namespace cloudapi::drives
