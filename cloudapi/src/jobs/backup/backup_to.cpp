/*
 * Brings one path of a backup's source to the backup's destinations by queueing copy tasks; the
 * transfer itself happens later in the queue. backup_to_all maps the path to one folder under each
 * destination and passes these to backup_to, which compares the source with what is there, makes
 * room under the replace rule and adds the tasks. When a task is about to upload,
 * replace_for_backup_copy removes the old file if the rule is still to overwrite. What was
 * refused, failed, copied or queued is recorded under the backup's source path, which ties these
 * steps together.
 */
#include "jobs/backup/backup_to.hpp"

#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "vfs/provider/api.hpp"
#include "jobs/backup/copy_records.hpp"
#include "jobs/backup/history_folder.hpp"
#include "jobs/backup/retries.hpp"
#include "jobs/backup/rules.hpp"
#include "jobs/backup/table.hpp"
#include "vfs/entry/locked_folders.hpp"
#include "vfs/fs/other_names.hpp"
#include "vfs/fs/process_info.hpp"
#include "vfs/fs_listing.hpp"
#include "kit/logging/logging.hpp"
#include "transfers/queue/add_copy.hpp"
#include "transfers/queue/transfer_queue.hpp"
#include "kit/clock.hpp"
#include "kit/text_forms.hpp"
#include "kit/vpath.hpp"
#include "vfs/virtual_file_system.hpp"
#include "jobs/backup/log_target.hpp"

namespace cloudapi::jobs::backup {

using kit::CoreError;
using kit::ErrorKind;
using kit::Task;
using kit::VPath;
using kit::VoidResult;
using kit::clock;
using kit::debug_quoted;
using kit::fail;
using transfers::queue::FileCopyRequest;
using transfers::queue::TaskOwner;
using transfers::queue::add_file_copy_task;
using transfers::queue::transfer_queue;
using vfs::VirtualFileSystem;
using vfs::find_by_path_default;
using vfs::get_file_system;
using vfs::entry::EntryPtr;
using vfs::entry::refuse_inside_locked_folder;
using vfs::fs::create_dir_by_path;
using vfs::fs::new_process_info;
using vfs::fs::remove_entry;
using vfs::fs::rename_path;

namespace {

constexpr const char* kProcess = "Backup";
constexpr std::uint64_t kCopyDelaySecs = 5;

// Makes room for the new copy under the replace rule. False: leave this
// destination alone.
Task<bool> make_room(VirtualFileSystem& fs, const Backup& backup, const std::string& path,
                     const std::string& folder, const EntryPtr& existing) {
    switch (backup.file_replace_rule) {
        case FileReplaceRule::Skip:
            TV_DEBUG(kTarget, "backup_to: source path {} skipped by file replace rule", path);
            co_return false;
        case FileReplaceRule::Overwrite: {
            // A file stays until the queue's job removes it right before its
            // upload (replace_for_backup_copy); a folder in the way goes now.
            if (!existing->is_dir()) co_return true;
            // Only a folder gets here. A failed delete is logged and the answer is still true, so
            // the copy is queued either way.
            auto deleted = co_await remove_entry(fs, new_process_info(kProcess), existing, false, true, false);
            if (deleted) {
                TV_INFO(kTarget, "backup_to: dest path {} deleted by file replace rule of overwrite",
                        existing->get_path());
            } else {
                TV_ERROR(kTarget, "delete {} failed: {}", debug_quoted(existing->get_path()),
                         deleted.error().display());
            }
            co_return true;
        }
        case FileReplaceRule::KeepVersion: {
            // Each file name has its own folder of versions: for a.txt in /b/docs they go to
            // /b/docs, then kHistoryFolder, then a.txt, under names made by version_name.
            const std::string history = VPath(folder).join(kHistoryFolder).join(existing->get_name()).str();
            auto made = co_await create_dir_by_path(fs, history, new_process_info(kProcess));
            if (!made) {
                TV_ERROR(kTarget, "create history path failed: {}", history);
                // Without the history folder the old copy has nowhere to go, so the destination is
                // left as it is.
                co_return false;
            }
            const std::string version =
                VPath(history).join(version_name(existing->get_name(), clock().system_now())).str();
            auto moved = co_await rename_path(fs, new_process_info(kProcess), existing, version, true);
            if (moved) {
                TV_INFO(kTarget, "backup_to: dest path {} moved to {} by file replace rule of keep version",
                        existing->get_path(), version);
            } else {
                TV_ERROR(kTarget, "rename {} to {} failed: {}", debug_quoted(existing->get_path()), version,
                         moved.error().display());
            }
            co_return true;
        }
    }
    co_return true;
}

// Why a file of a local-folder account cannot be copied, if it cannot.
std::optional<std::string> refused_local_source(const vfs::entry::Entry& source) {
    // Folders are never refused here, and neither are sources whose id is not an absolute disk
    // path: the checks below need a real path to ask the system about.
    if (source.is_dir()) return std::nullopt;
    auto api = source.get_api();
    if (!api || !api->bypass_dir_cache()) return std::nullopt;
    const std::string disk = source.get_id();
    if (disk.empty() || disk.front() != '/') return std::nullopt;
    struct stat info {};
    // A path that stat cannot read is not refused, only one known to be unfit. stat follows
    // symbolic links, so a link to a regular file passes the next check.
    if (::stat(disk.c_str(), &info) != 0) return std::nullopt;
    if (!S_ISREG(info.st_mode)) return std::string("is not a regular file");
    if (::access(disk.c_str(), R_OK) != 0) return std::string("cannot be read");
    return std::nullopt;
}

}  // namespace

// True only when the old file was really removed. Tasks of other owners, a backup no longer known,
// another rule and a failed delete all give false.
Task<bool> replace_for_backup_copy(TaskOwner owner, EntryPtr existing) {
    if (owner.kind != TaskOwner::Backup) co_return false;
    bool overwrite = false;
    {
        // The rule is copied into a bool inside this block because the state may be read only
        // under the lock, and the lock must be gone before the co_await below: the coroutine could
        // resume on another thread, and a waiting delete would hold up writers.
        auto& manager = backup_manager();
        std::shared_lock lock(manager.lock);
        const BackupState* state = manager.find(owner.first);
        overwrite = state && state->backup.file_replace_rule == FileReplaceRule::Overwrite;
    }
    if (!overwrite) co_return false;
    auto deleted = co_await remove_entry(*get_file_system(), new_process_info(kProcess), existing, false, true, false);
    if (!deleted) {
        TV_ERROR(kTarget, "delete {} failed: {}", debug_quoted(existing->get_path()), deleted.error().display());
        co_return false;
    }
    TV_INFO(kTarget, "backup_to: dest path {} deleted by file replace rule of overwrite", existing->get_path());
    co_return true;
}

std::string version_name(std::string_view old_name, std::chrono::system_clock::time_point now) {
    const auto secs = std::chrono::system_clock::to_time_t(now);
    // The remainder is negative for times before the epoch; adding 1000 below turns -1 into 999,
    // so the field keeps its three digits.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&secs, &local);
    // Fixed widths with the largest unit first make names sort by local time: 14:07:09 and 42 ms
    // end the name in 140709042. Names can repeat when the local clock is set back.
    std::string name = fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}{:03}", local.tm_year + 1900, local.tm_mon + 1,
                                   local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                                   millis < 0 ? millis + 1000 : millis);
    // Only the last extension is kept, so a.tar.gz gives .gz. A name such as .profile has no
    // extension by the rules of std::filesystem, and its version is digits alone.
    const std::string ext = std::filesystem::path(std::string(old_name)).extension().string();
    return ext.empty() ? name : name + ext;
}

// The backup is held by reference across suspensions, so the caller must keep it alive until the
// task ends; the path is the task's own copy. An ignored path counts as success.
Task<VoidResult> backup_to_all(const Backup& backup, std::string path, std::uint64_t size, bool is_folder,
                               bool skip_if_queued) {
    TV_INFO(kTarget, "backup_to_all: {} to all dests", path);
    if (should_ignore(backup.filename_rules, path, is_folder, size)) {
        TV_DEBUG(kTarget, "backup_to_all: {} ignored", path);
        co_return VoidResult{};
    }
    const VPath source(backup.source);
    const VPath target(path);
    if (!target.starts_with(source)) {
        TV_ERROR(kTarget, "backup_to_all source relative path not found: {}", path);
        co_return fail(ErrorKind::NotFound, path + " relative path not found");
    }
    const auto& parts = target.components();
    const std::size_t skip = source.components().size();
    // The path is the source itself: nothing is left below it to name a file or a parent folder in
    // a destination.
    if (parts.size() == skip) {
        co_return fail(ErrorKind::NotFound, " relative path parent not found");
    }
    std::vector<std::string> folders;
    for (const auto& destination : backup.destinations) {
        VPath folder(destination.path);
        for (std::size_t i = skip; i + 1 < parts.size(); ++i) folder = folder.join(parts[i]);
        folders.push_back(folder.str());
    }
    (void)co_await backup_to(std::move(path), std::move(folders), backup, true, skip_if_queued);
    // The result of backup_to is dropped, so success here does not mean that copies were queued.
    // Destinations it could not reach have been noted there for another walk.
    co_return VoidResult{};
}

Task<VoidResult> backup_to(std::string path, std::vector<std::string> dest_folders, const Backup& backup,
                           bool same_file_test, bool skip_if_queued) {
    auto fs = get_file_system();
    auto found = co_await find_by_path_default(*fs, path);
    // Without its source entry nothing can be compared or queued, so this ends the whole call,
    // unlike a failing destination, which is only passed over.
    if (!found) co_return fail(std::move(found.error()));
    const EntryPtr source = *found;
    // A named pipe or device would hold a transfer slot for good (its read
    // waits for a writer), an unreadable file fails every try: neither is
    // queued, and the status names it once.
    const bool ignored = should_ignore(backup.filename_rules, path, source->is_dir(), source->get_size());
    // An ignored path skips the refusal check, so the status does not name a file that the rules
    // leave out anyway.
    if (auto why = ignored ? std::nullopt : refused_local_source(*source)) {
        TV_ERROR(kTarget, "backup_to: source path {} {}, not copied", path, *why);
        note_refused_source(backup.source, path, fmt::format("{} {}: not copied", debug_quoted(VPath(path).str()), *why));
        co_return VoidResult{};
    }
    note_refused_source(backup.source, path, {});
    std::vector<std::string> queued;
    // A destination that cannot be reached does not keep the change from
    // the others; it is walked again later (note_destination_failure).
    std::optional<CoreError> failure;
    for (const std::string& folder : dest_folders) {
        auto made = co_await create_dir_by_path(*fs, folder, new_process_info(kProcess));
        // A copy task writes its file without a create: the folder's own
        // refusal is asked for here.
        if (made) {
            auto open = co_await refuse_inside_locked_folder(**made, source->get_name());
            // Putting the refusal in place of the folder lets the branch below handle it just like
            // a failed create.
            if (!open) made = std::unexpected(std::move(open.error()));
        }
        if (!made) {
            std::string text = fmt::format("backup_to: create dest path {} failed: {}", folder, made.error().display());
            TV_ERROR(kTarget, "{}", text);
            record_backup_error(backup.source, std::move(text));
            note_destination_failure(backup.source, folder);
            // Only the first failure is kept for the return value; later ones are still logged and
            // recorded one by one.
            if (!failure) failure = std::move(made.error());
            continue;
        }
        auto children = co_await (*made)->fetch_children_by_path(false, true, false);
        if (!children) {
            std::string text = fmt::format("backup_to get_subfiles {} failed: {}", folder, children.error().display());
            TV_ERROR(kTarget, "{}", text);
            record_backup_error(backup.source, std::move(text));
            note_destination_failure(backup.source, folder);
            if (!failure) failure = std::move(children.error());
            continue;
        }
        // This test comes after the folder was made and listed, so an ignored source queues
        // nothing but its destination folders are still created.
        if (should_ignore(backup.filename_rules, path, source->is_dir(), source->get_size())) {
            TV_DEBUG(kTarget, "backup_to: source path {} ignored", path);
            continue;
        }
        if (auto api = source->get_api(); api && api->is_local()) source->clear_hashes();
        EntryPtr existing;
        for (const EntryPtr& child : *children) {
            // Names must match exactly: A.txt and a.txt are two different entries here, and the
            // second does not count as existing.
            if (child->get_name() == source->get_name()) {
                existing = child;
                break;
            }
        }
        const std::string dest_file = VPath(folder).join(source->get_name()).str();
        // One reading of size and write time serves both the comparison and the records, so what
        // is recorded is the state that was judged.
        const CopiedFrom reading{source->get_size(), source->get_attr().write_time};
        if (existing) {
            // Without this test an existing entry goes straight to the replace rule, even when it
            // equals the source.
            if (same_file_test) {
                const bool queued = transfer_queue().find(dest_file) != nullptr;
                const auto known = known_copy(backup.source, dest_file, queued);
                if (!source_differs(known, reading, existing->get_size(), existing->get_attr().write_time)) {
                    TV_DEBUG(kTarget, "backup_to: source path {} is same as dest path {}, skip", path,
                             existing->get_path());
                    // A file found the same without a record gets one now:
                    // from here on the source is compared with it.
                    if (!known && !source->is_dir()) record_copied(backup.source, dest_file, reading);
                    continue;
                }
            }
            const bool room = co_await make_room(*fs, backup, path, folder, existing);
            // A destination passed over here is not a failure, and the remaining ones are still
            // handled.
            if (!room) continue;
        }
        FileCopyRequest request;
        request.source_path = source->get_path();
        request.size = source->get_size();
        request.dest_folder = folder;
        request.delay_secs = kCopyDelaySecs;
        request.skip_if_queued = skip_if_queued;
        // replace_for_backup_copy depends on this owner: the kind marks the task as a backup's,
        // and the backup's source is the key under which its rule is looked up.
        request.owner = TaskOwner{TaskOwner::Backup, backup.source, source->get_path()};
        auto task_path = add_file_copy_task(transfer_queue(), std::move(request));
        if (!task_path) {
            std::string text = fmt::format("backup_to: add_file_copy_task {} to {} failed", path, folder);
            TV_ERROR(kTarget, "{}", text);
            record_backup_error(backup.source, std::move(text));
            continue;
        }
        // Must come before the next line, which moves the task path away. Folders get no record of
        // size and time.
        if (!source->is_dir()) record_copying(backup.source, *task_path, reading, !skip_if_queued);
        queued.push_back(std::move(*task_path));
    }
    // Without a copy for every destination the completion rule must not
    // act on the source: its pending list is only kept when all were queued.
    if (failure) co_return fail(std::move(*failure));
    // After a failure this is not reached, but tasks already added for other destinations stay in
    // the queue. An empty list, with every destination up to date or passed over, records nothing.
    if (!queued.empty()) record_queued_copies(backup.source, VPath(path).str(), queued);
    co_return VoidResult{};
}

}  // namespace cloudapi::jobs::backup
