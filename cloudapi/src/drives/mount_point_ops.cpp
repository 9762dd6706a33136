/*
 * Carries out run-time changes to the mount table as coroutines that queue on one asynchronous
 * lock. An operation typically refuses bad requests first, works from a copy of the table entry,
 * sends the slow mount or unmount to the blocking pool, and then writes the outcome back under the
 * table's own lock. The asynchronous lock is taken before the table's lock, and it is what keeps
 * an earlier lookup valid against the other operations here while the table is unlocked.
 * Operations that change the list of mount points finish with save_config(), which copies the
 * table, so the table must be up to date by then.
 */
#include "drives/mount_point_ops.hpp"

#include <functional>
#include <mutex>
#include <shared_mutex>

#include "drives/mount_point.hpp"
#include "kit/env_tunables.hpp"
#include "vfs/fs/push_stream.hpp"
#include "kit/logging/logging.hpp"
#include "kit/async_mutex.hpp"
#include "kit/runtime.hpp"
#include "webhooks/webhook_notifiers.hpp"

namespace cloudapi::drives {

using kit::AsyncMutex;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::fail;
using kit::protected_mountpoint;
using kit::spawn_blocking;
using settings::MountOptions;
using vfs::fs::MountNotice;
using vfs::fs::broadcast_push_message;

namespace {

constexpr const char* kMountLogTarget = "cloudapi::mount_manager";

// Allocated once and not deleted, so no destructor runs at process exit and a coroutine still
// holding or awaiting the lock then does not touch a destroyed object.
AsyncMutex& operations_lock() {
    static auto* lock = new AsyncMutex;
    return *lock;
}

// Compares the whole text exactly, in the same form that keys the table. With no protected mount
// point set, the answer is false for every input.
bool is_protected(const std::string& mount_point) {
    const auto& protected_point = protected_mountpoint();
    return protected_point && *protected_point == mount_point;
}

VoidResult protected_refusal() { return fail(ErrorKind::PermissionDenied, "mountpoint is protected"); }

// The table entry's copy, if any.
std::optional<MountEntry> lookup(const std::string& mount_point) {
    MountManager& manager = mount_manager();
    std::shared_lock guard(manager.lock);
    const auto it = manager.mount_points.find(mount_point);
    if (it == manager.mount_points.end()) return std::nullopt;
    // The copy shares ownership of the host, so the host stays alive for the caller after the
    // table is unlocked, even if the entry is changed meanwhile.
    return it->second;
}

// Sends one outcome down both channels, the push subscribers and the webhooks, with the same four
// values. The reason is passed on as given, also on success.
void announce(const std::string& action, const std::string& mount_point, bool success,
              const std::string& reason) {
    broadcast_push_message(MountNotice{action, mount_point, success ? "success" : "failed", reason});
    webhooks::notify_mount_events({{action, mount_point, success ? "success" : "failed", reason}});
}

// The blocking mount and unmount, as jobs for the blocking pool. Built in
// plain functions: g++ 12 mishandles lambdas that capture a coroutine's
// locals when they are made inside the co_await expression.
std::function<Result<std::shared_ptr<DriveHost>>()> mount_job(const MountOptions& options) {
    // The options are captured by value, so the job does not depend on the caller's variables
    // while it runs on another thread.
    return [options] { return mount_drive(options); };
}

std::function<bool()> unmount_job(std::shared_ptr<DriveHost> host, const std::string& mount_point) {
    // The captured pointer keeps the host alive until the job is done, whatever happens to the
    // table entry in the meantime.
    return [host = std::move(host), mount_point] { return unmount_winfsp(*host, mount_point); };
}

// A mount point whose record is kept (it is tried again at the next start)
// but whose drive could not be made: the caller must not take it as mounted.
VoidResult saved_but_not_mounted(const std::string& mount_point, const kit::CoreError& why) {
    return fail(why.kind(), "mount point " + mount_point + " is saved but not mounted: " + why.display());
}

}  // namespace

Task<VoidResult> add_mount_point(MountOptions options) {
    // Only the verdict is used here. The resolved folder is dropped, and the entry is keyed by the
    // text as the caller wrote it, so "X:" stays "X:" in the table and in the saved list.
    if (auto allowed = resolve_mount_point(options.mount_point); !allowed) {
        co_return fail(allowed.error());
    }
    auto serial = co_await operations_lock().lock();
    const std::string point = options.mount_point;
    // Checked under the operations lock, which is then held until the entry is inserted, so two
    // calls adding the same mount point cannot both pass.
    if (lookup(point)) {
        co_return fail(ErrorKind::AlreadyExists,
                       "add mount " + point + " failed, mountpoint already exists");
    }
    auto job = mount_job(options);
    auto mounted = co_await spawn_blocking(std::move(job));
    // Someone else's volume at the folder: the mount point is not ours to use.
    if (!mounted && mounted.error().kind() == ErrorKind::AlreadyExists) {
        co_return fail(mounted.error());
    }
    // Exactly one outcome is stored: a host with an empty message, or no host with the error's
    // text. The later steps read the result of the mount from this entry.
    MountEntry entry{options, mounted ? std::string() : mounted.error().display(),
                     mounted ? *mounted : nullptr};
    announce("mount", point, static_cast<bool>(entry.host), entry.message);
    {
        MountManager& manager = mount_manager();
        std::unique_lock guard(manager.lock);
        // The entry goes in after a failed mount as well, and it has to be there before
        // save_config() copies the table, or the new mount point would be missing from the stored
        // list.
        manager.mount_points.insert_or_assign(point, std::move(entry));
    }
    serial.unlock();
    // The drive stays mounted when the list cannot be saved; the caller must
    // hear that it is not kept beyond this run.
    auto saved = co_await save_config();
    // If both the mount and the save failed, the caller gets the save error's kind, and the text
    // says "is not mounted, and it will not come back after a restart".
    if (!saved) {
        const std::string state = mounted ? " is mounted, but" : " is not mounted, and";
        co_return fail(saved.error().kind(), "mount point " + point + state +
                                                 " it will not come back after a restart: "
                                                 "saving config.toml failed: " + saved.error().display());
    }
    if (!mounted) co_return saved_but_not_mounted(point, mounted.error());
    co_return VoidResult{};
}

Task<VoidResult> remove_mount_point(std::string mount_point) {
    if (is_protected(mount_point)) co_return protected_refusal();
    auto serial = co_await operations_lock().lock();
    const auto entry = lookup(mount_point);
    if (!entry) {
        co_return fail(ErrorKind::NotFound, "is_mounted " + mount_point + " failed, mountpoint not found");
    }
    // The entry's host is what unmount_mount_point() works with, so a mounted entry must be
    // unmounted before it can be erased.
    if (entry->host) {
        co_return fail(ErrorKind::GeneralFailure,
                       "remove_mount " + mount_point + " failed, please unmount first");
    }
    {
        MountManager& manager = mount_manager();
        std::unique_lock guard(manager.lock);
        manager.mount_points.erase(mount_point);
    }
    serial.unlock();
    co_return co_await save_config();
}

Task<VoidResult> mount_mount_point(std::string mount_point) {
    auto serial = co_await operations_lock().lock();
    const auto entry = lookup(mount_point);
    if (!entry) {
        co_return fail(ErrorKind::NotFound, "mount " + mount_point + " failed, mountpoint not found");
    }
    if (entry->host) {
        const std::string text = "mount " + mount_point + " error: already mounted";
        TV_WARN(kMountLogTarget, "{}", text);
        co_return fail(ErrorKind::AddrInUse, text);
    }
    // The job is built from the copied options, so the table stays unlocked and readable during
    // the mount.
    auto job = mount_job(entry->options);
    auto mounted = co_await spawn_blocking(std::move(job));
    const std::string reason = mounted ? std::string() : mounted.error().display();
    {
        MountManager& manager = mount_manager();
        std::unique_lock guard(manager.lock);
        // The entry is looked up again because the table was unlocked during the mount and an
        // iterator from before could have become invalid.
        if (auto it = manager.mount_points.find(mount_point); it != manager.mount_points.end()) {
            it->second.host = mounted ? *mounted : nullptr;
            // A successful mount stores an empty text here, which clears the reason left by an
            // earlier failure. The options have not changed, so nothing is saved to the
            // configuration.
            it->second.message = reason;
        }
    }
    announce("mount", entry->options.mount_point, static_cast<bool>(mounted), reason);
    if (!mounted) co_return saved_but_not_mounted(mount_point, mounted.error());
    co_return VoidResult{};
}

Task<VoidResult> unmount_mount_point(std::string mount_point) {
    if (is_protected(mount_point)) co_return protected_refusal();
    auto serial = co_await operations_lock().lock();
    const auto entry = lookup(mount_point);
    if (!entry) {
        co_return fail(ErrorKind::NotFound, "unmount " + mount_point + " failed, mountpoint not found");
    }
    // Stays true for an entry without a host, so unmounting something that is not mounted is
    // announced and returned as success.
    bool removed = true;
    if (entry->host) {
        auto job = unmount_job(entry->host, mount_point);
        removed = co_await spawn_blocking(std::move(job));
        MountManager& manager = mount_manager();
        std::unique_lock guard(manager.lock);
        if (auto it = manager.mount_points.find(mount_point); it != manager.mount_points.end()) {
            // The host is dropped even when the volume was not found, so the entry can be mounted
            // again. The local copy in entry still owns the host, so its destructor does not run
            // while the table is locked.
            it->second.host.reset();
        }
    } else {
        TV_WARN(kMountLogTarget, "unmount {}, unable to find quilmar", mount_point);
    }
    // On success the stored message is passed on: empty after a successful mount, or the last
    // mount error if the entry was not mounted.
    const std::string reason =
        removed ? entry->message : "unmount " + mount_point + " failed, volume not found";
    announce("unmount", entry->options.mount_point, removed, reason);
    if (!removed) co_return fail(ErrorKind::GeneralFailure, reason);
    co_return VoidResult{};
}

// Changes only the record: the volume is neither mounted nor announced, and the new options are
// used at the next mount. Both the old and the new mount point are checked against the protected
// one before the lock is awaited.
Task<VoidResult> update_mount_point(std::string mount_point, std::optional<MountOptions> options) {
    if (is_protected(mount_point)) co_return protected_refusal();
    if (!options) co_return fail(ErrorKind::NotFound, "new mountoption not foud");
    // Re-keying another point onto the protected one would replace the
    // entry the protection keeps.
    if (is_protected(options->mount_point)) co_return protected_refusal();
    if (auto allowed = resolve_mount_point(options->mount_point); !allowed) {
        co_return fail(allowed.error());
    }
    auto serial = co_await operations_lock().lock();
    {
        MountManager& manager = mount_manager();
        // All checks and the replacement happen under one exclusive lock with no wait in between,
        // so the iterator stays valid and readers never find the entry missing.
        std::unique_lock guard(manager.lock);
        auto it = manager.mount_points.find(mount_point);
        if (it == manager.mount_points.end()) {
            co_return fail(ErrorKind::NotFound,
                           "is_mounted " + mount_point + " failed, mountpoint not found");
        }
        if (it->second.host) {
            co_return fail(ErrorKind::GeneralFailure,
                           "change_mount " + mount_point + " failed, please unmount first");
        }
        // Copied because the options are moved into the entry before the key is used for the
        // insert.
        const std::string key = options->mount_point;
        // Replacing a mounted entry would leave its volume without an entry.
        if (auto other = manager.mount_points.find(key);
            key != mount_point && other != manager.mount_points.end() && other->second.host) {
            co_return fail(ErrorKind::GeneralFailure,
                           "change_mount " + key + " failed, please unmount first");
        }
        // The entry is moved out before erase() destroys it. Changing "X:" to "Y:" removes "X:"
        // and stores the same entry, last message included, under "Y:"; with an unchanged key it
        // is erased and put back with the new options.
        MountEntry entry = std::move(it->second);
        entry.options = std::move(*options);
        manager.mount_points.erase(it);
        manager.mount_points.insert_or_assign(key, std::move(entry));
    }
    serial.unlock();
    co_return co_await save_config();
}

}  // namespace cloudapi::drives
