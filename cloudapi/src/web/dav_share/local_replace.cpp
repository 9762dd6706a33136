/*
 * Puts a fully staged upload into a local-folder account, over an existing file or as a new one.
 * Both ways resolve the target beneath the account's root and run the same blocking routine on
 * another thread, which writes the body under a hidden name and renames it into place, so that the
 * target's name shows either the old body or the whole new one. Replacing also looks after
 * descriptors still open on the old file and updates the entry's size and write time. The two
 * predicates tell callers which entries qualify.
 */
#include "web/dav_share/local_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "kit/filetime.hpp"
#include "kit/runtime.hpp"
#include "storages/apilocalfile.hpp"
#include "kit/vpath.hpp"
#include "vfs/entry/names.hpp"
#include "vfs/entry/open_followers.hpp"
#include "vfs/entry/path_length.hpp"
#include "vfs/fs/set_aside_records.hpp"
#include "vfs/local_disk/put_body.hpp"
#include "vfs/local_disk/unique_fd.hpp"
#include "web/dav_share/staging_file.hpp"

namespace cloudapi::web::dav_share {

using kit::ErrorKind;
using kit::Task;
using kit::VoidResult;
using kit::fail;
using kit::filetime_now;
using kit::io_error_from_errno;
using kit::spawn_blocking;
using vfs::entry::Entry;
using vfs::entry::EntryAttr;
using kit::VPath;
using vfs::fs::SetAsideRecord;
using vfs::fs::add_set_aside_record;
using vfs::fs::drop_set_aside_record;
using vfs::local_disk::new_put_body_name;

namespace {

constexpr std::size_t kReplaceCopyChunk = 1 << 20;

// One write may take fewer bytes than offered, so the view is cut by what was taken and the rest
// offered again; a signal's EINTR just repeats the call.
VoidResult write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(io_error_from_errno(errno, "write"));
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

VoidResult copy_body(int fd, const StagingFile& staged) {
    // The offset moves by what was really read, so short reads are fine: 2.5 MiB takes three
    // rounds when each read is full. An empty body skips the loop and leaves an empty file.
    for (std::uint64_t offset = 0; offset < staged.size();) {
        auto chunk = staged.read_at(offset, kReplaceCopyChunk);
        if (!chunk) return fail(std::move(chunk.error()));
        // An empty chunk before the end would leave the offset where it is and the loop running
        // forever.
        if (chunk->empty()) return fail(io_error_from_errno(EIO, "staged body ended early"));
        if (auto written = write_all(fd, *chunk); !written) return written;
        offset += chunk->size();
    }
    // Synced before the caller renames, so that after a crash the target's name cannot stand for a
    // body that never reached the disk.
    if (::fsync(fd) != 0) return fail(io_error_from_errno(errno, "fsync"));
    return {};
}

// The blocking part: every call is relative to the target's folder, opened
// beneath the account's root. The hidden file is recorded before it is
// made, so that a crash leaves nothing the next start does not delete; the
// folder is synced after the rename, so that the new name outlives a crash
// once the client has heard of it.
VoidResult put_at(const vfs::local_disk::LocalPath& target, const std::string& virtual_folder,
                  const StagingFile& staged) {
    auto folder = target.open_parent();
    if (!folder) return fail(std::move(folder.error()));
    const std::string leaf(target.leaf());
    struct stat old {};
    mode_t mode = 0644;
    // An existing file passes on its permission bits, including set-id and sticky; a new one gets
    // 0644.
    if (::fstatat(folder->get(), leaf.c_str(), &old, 0) == 0) mode = old.st_mode & 07777;
    const std::string hidden = new_put_body_name();
    if (auto recorded = add_set_aside_record(SetAsideRecord{virtual_folder, hidden, leaf}); !recorded) {
        return recorded;
    }
    VoidResult done;
    // O_EXCL makes sure the file is this call's own. It is open to its owner alone (0600) while it
    // fills, and fchmod, which the umask does not affect, sets the final mode once the body is
    // complete.
    const int fd = ::openat(folder->get(), hidden.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) done = fail(io_error_from_errno(errno, "create " + hidden));
    if (fd >= 0) {
        done = copy_body(fd, staged);
        if (done && ::fchmod(fd, mode) != 0) done = fail(io_error_from_errno(errno, "fchmod"));
        // The close runs in every case, but its error counts only when nothing failed earlier, so
        // the first cause is the one reported.
        if (::close(fd) != 0 && done) done = fail(io_error_from_errno(errno, "close"));
    }
    bool renamed = false;
    if (done) {
        renamed = ::renameat(folder->get(), hidden.c_str(), folder->get(), leaf.c_str()) == 0;
        if (!renamed) done = fail(io_error_from_errno(errno, "rename over " + leaf));
    }
    if (renamed) {
        // Opened relative to the folder's descriptor, so the folder synced is the one renamed in,
        // even if its path has changed since.
        vfs::local_disk::UniqueFd listed(::openat(folder->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!listed || ::fsync(listed.get()) != 0) done = fail(io_error_from_errno(errno, "fsync the folder of " + leaf));
    }
    // Goes by `renamed`, not `done`: a failed folder sync fails the call although the new file is
    // in place and the hidden name is gone. Without a descriptor this call made no hidden file, so
    // there is nothing to remove.
    if (!renamed && fd >= 0) ::unlinkat(folder->get(), hidden.c_str(), 0);
    // Dropped last, since until the hidden file is renamed or unlinked the record is what lets the
    // next start delete it.
    drop_set_aside_record(virtual_folder, hidden);
    return done;
}

std::shared_ptr<storages::LocalFsAPI> local_storage_of(const Entry& entry) {
    return std::dynamic_pointer_cast<storages::LocalFsAPI>(entry.get_api());
}

}  // namespace

bool is_local_folder_file(const Entry& entry) { return entry.is_file() && local_storage_of(entry); }

bool is_local_folder_dir(const Entry& entry) {
    if (!entry.is_dir() || !local_storage_of(entry) || entry.get_crypt_context() || entry.get_decrypted_view()) {
        return false;
    }
    // Files in an encrypted folder are made through the tree, which seals
    // them, or refuses them while the folder is locked.
    const VPath path(entry.get_path());
    // Looks at each part of the path, not just the last: /a/box.tvcrypto/b is turned down because
    // of its parent.
    for (const auto& component : path.components()) {
        if (vfs::entry::name_extension(component) == std::optional<std::string_view>("tvcrypto")) return false;
    }
    return true;
}

// `entry` is read again after the blocking work, so the caller must keep it alive until the task
// ends. If the write fails, the entry's size and time stay untouched.
Task<VoidResult> replace_local_file(const Entry& entry, std::shared_ptr<StagingFile> staged) {
    const auto storage = local_storage_of(entry);
    if (!storage) co_return fail(ErrorKind::Unsupported, "not a local folder's file");
    auto target = vfs::local_disk::LocalPath::from_id(storage->root(), entry.get_id());
    if (!target) co_return std::unexpected(std::move(target.error()));
    const std::string folder = VPath(entry.get_path()).parent().str();
    // The descriptors open on the old file keep reading it, as after a
    // rename over it: measured now, while the path still names it.
    const auto replaced_open = vfs::entry::open_followers_of(entry);
    const std::uint64_t replaced_size = replaced_open.empty() ? 0 : entry.get_size();
    // The job owns its target and folder path and shares the staged file, so the blocking thread
    // touches no Entry.
    auto job = [target = std::move(*target), folder, staged] { return put_at(target, folder, *staged); };
    auto replaced = co_await spawn_blocking(std::move(job));
    if (!replaced) co_return replaced;
    // Uses the followers and the size gathered before the rename; by now the path names the new
    // file.
    vfs::entry::keep_replaced_open(replaced_open, replaced_size);
    vfs::entry::forget_replaced_id(replaced_open);
    Entry changed = entry;
    EntryAttr attr = changed.get_attr();
    // Only the write time changes; the other attributes are carried over as they were.
    attr.write_time = filetime_now();
    changed.set_attrib(std::move(attr));
    changed.set_size(staged->size());
    co_return VoidResult{};
}

// Checks the path length and the joined name before anything is written. The record's folder is
// `folder` itself here, where replacing uses the file's parent. Unlike a replacement, it updates
// no entry.
Task<VoidResult> create_local_file(const Entry& folder, std::string name, std::shared_ptr<StagingFile> staged) {
    const auto storage = local_storage_of(folder);
    if (!storage) co_return fail(ErrorKind::Unsupported, "not a local folder");
    if (auto fits = vfs::entry::check_path_length(folder, name); !fits) co_return fits;
    auto parent = vfs::local_disk::LocalPath::from_id(storage->root(), folder.get_id());
    if (!parent) co_return std::unexpected(std::move(parent.error()));
    auto target = parent->join_name(name);
    if (!target) co_return std::unexpected(std::move(target.error()));
    auto job = [target = std::move(*target), path = folder.get_path(), staged] {
        return put_at(target, path, *staged);
    };
    co_return co_await spawn_blocking(std::move(job));
}

}  // namespace cloudapi::web::dav_share
