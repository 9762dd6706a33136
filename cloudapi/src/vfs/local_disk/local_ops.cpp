/*
 * Carries out the blocking file work on LocalPath values. Changes open the parent folder and apply
 * an *at call to the leaf, so a link in last place is itself acted on, while content is reached by
 * opening the whole path. Listing and single look-up share one metadata helper and so describe an
 * item alike. Removal and copying recurse over names read in full beforehand, and a copy passes
 * one guard down its recursion. Errno is captured right at the failing call, before closing a
 * descriptor can change it.
 */
#include "vfs/local_disk/put_body.hpp"
#include "vfs/local_disk/local_ops.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

namespace cloudapi::vfs::local_disk {

using kit::CoreError;
using kit::ErrorKind;
using kit::FacilityError;
using kit::FileTime;
using kit::Result;
using kit::VoidResult;
using kit::fail;
using kit::filetime_from_unix_seconds;
using kit::io_error_from_errno;

namespace {

constexpr std::size_t kCopyChunk = 16384;

// The default argument is evaluated at each call, so errno is read before the caller's descriptors
// are closed on return.
std::unexpected<CoreError> io_failure(int err = errno) {
    return fail(io_error_from_errno(err));
}

// The result counts 100 ns ticks, so the nanoseconds are divided and the rest dropped: 1250 ns add
// 12 ticks.
FileTime to_filetime(const statx_timestamp& t) {
    return filetime_from_unix_seconds(t.tv_sec) + t.tv_nsec / 100;
}

// stx_mask tells whether the file system really supplied a birth time; without that bit stx_btime
// holds nothing usable and the change time stands in. The mask 07777 strips the type bits, so
// 0100644 becomes 0644.
LocalMetadata metadata_from(const struct statx& st) {
    LocalMetadata m;
    m.is_dir = S_ISDIR(st.stx_mode);
    m.size = st.stx_size;
    m.create_time = to_filetime((st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_ctime);
    m.access_time = to_filetime(st.stx_atime);
    m.write_time = to_filetime(st.stx_mtime);
    m.mode = st.stx_mode & 07777;
    return m;
}

// statx of `name` relative to `dirfd` ("" with AT_EMPTY_PATH: dirfd itself).
int statx_at(int dirfd, const char* name, int flags, struct statx& st) {
    if (::statx(dirfd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
        return errno;
    }
    return 0;
}

// closedir also closes the descriptor under the stream, so a dirfd taken from it is valid only
// while the DirStream lives.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// Takes ownership of `fd` (an open folder).
Result<DirStream> open_dir_stream(UniqueFd fd) {
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) {
        return io_failure();
    }
    // Only a successful fdopendir takes over the descriptor. Releasing it earlier would leak it on
    // failure, and not releasing it would close it twice.
    fd.release();
    return DirStream(dir);
}

// The names of a folder's items, "." and ".." left out.
Result<std::vector<std::string>> read_names(DIR* dir) {
    std::vector<std::string> names;
    while (true) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end.
        // Clearing it before each call is what tells the two apart.
        errno = 0;
        dirent* item = ::readdir(dir);
        if (item == nullptr) {
            if (errno != 0) {
                return io_failure();
            }
            return names;
        }
        std::string_view name = item->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
}

// Removes the folder `name` in `parent` with everything below it, without
// following any link.
VoidResult remove_tree_at(int parent, const std::string& name) {
    // O_NOFOLLOW makes this fail if the folder was swapped for a link after the caller looked at
    // it, so the removal cannot wander into the link's target.
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return io_failure();
    }
    auto dir = open_dir_stream(std::move(fd));
    if (!dir) {
        return fail(dir.error());
    }
    // All names are read before anything is deleted, since removing entries during a readdir walk
    // can disturb what it still returns.
    auto names = read_names(dir->get());
    if (!names) {
        return fail(names.error());
    }
    int dfd = ::dirfd(dir->get());
    for (const auto& child : *names) {
        struct statx st {};
        if (int err = statx_at(dfd, child.c_str(), AT_SYMLINK_NOFOLLOW, st); err != 0) {
            // An item that vanished meanwhile is already what the removal wants, so it is passed
            // over here and at the unlink below.
            if (err == ENOENT) {
                continue;
            }
            return io_failure(err);
        }
        if (S_ISDIR(st.stx_mode)) {
            if (auto removed = remove_tree_at(dfd, child); !removed) {
                return removed;
            }
        } else if (::unlinkat(dfd, child.c_str(), 0) != 0 && errno != ENOENT) {
            return io_failure();
        }
    }
    dir.value().reset();
    // The folder must be empty by now; if another program added an item since the names were read,
    // this fails and the folder stays with that item.
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
        return io_failure();
    }
    return {};
}

// write may take only part of the data: if 4096 of 16384 bytes go out, the next round starts 4096
// bytes further with 12288 left. An interrupted call is repeated with nothing advanced.
VoidResult write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return io_failure();
        }
        // A write of nothing sets no errno and would keep the loop turning forever, so it is
        // reported as EIO.
        if (n == 0) {
            return io_failure(EIO);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Inode numbers are unique only within one device, so both values have to match.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The identity of the top target folder of a folder copy, so that the copy
// never descends into its own output.
struct CopyGuard {
    // False until the first copy_dir has created its target; from then on `target` stays fixed for
    // the whole recursion.
    bool set = false;
    struct stat target {};
};

// Into a new file only: an existing one is never truncated or shared.
VoidResult copy_open_file(int in, const struct stat& in_stat, const LocalPath& to) {
    // O_EXCL makes the existence check and the creation one step and also refuses a link in last
    // place, even one leading nowhere. The 0666 is reduced by the umask.
    auto out = to.open(O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!out) {
        const auto* io = std::get_if<FacilityError>(&out.error().payload());
        if (out.error().kind() == ErrorKind::Io && io != nullptr && io->code == EEXIST) {
            return fail(ErrorKind::AlreadyExists,
                        fmt::format("copy target {} already exists", to.native()));
        }
        return fail(out.error());
    }
    struct stat out_stat {};
    if (::fstat(out->get(), &out_stat) != 0) {
        return io_failure();
    }
    if (same_file(in_stat, out_stat)) {
        return fail(ErrorKind::InvalidInput,
                    fmt::format("cannot copy {} onto itself", to.native()));
    }
    auto buffer = std::make_unique<char[]>(kCopyChunk);
    while (true) {
        ssize_t n = ::read(in, buffer.get(), kCopyChunk);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return io_failure();
        }
        if (n == 0) {
            break;
        }
        if (auto written = write_all(out->get(), buffer.get(), static_cast<std::size_t>(n));
            !written) {
            return written;
        }
    }
    // Some file systems report a failed write only at close, so the result is checked here;
    // leaving the close to the destructor would lose that error.
    if (out->close() != 0) {
        return io_failure();
    }
    return {};
}

VoidResult copy_path(const LocalPath& from, const LocalPath& to, CopyGuard& guard);

VoidResult copy_dir(int in, const struct stat& in_stat, const LocalPath& from,
                    const LocalPath& to, CopyGuard& guard) {
    if (guard.set && same_file(in_stat, guard.target)) {
        return fail(ErrorKind::InvalidInput,
                    fmt::format("cannot copy {} into itself", from.native()));
    }
    // This has to come before the identity check, since a folder that does not exist yet has no
    // inode to record.
    if (auto made = make_local_dirs(to); !made) {
        return made;
    }
    if (!guard.set) {
        auto target = to.open(O_PATH | O_DIRECTORY);
        if (!target) {
            return fail(target.error());
        }
        if (::fstat(target->get(), &guard.target) != 0) {
            return io_failure();
        }
        guard.set = true;
        // Source and target can be one folder under two names, for example through a link; the
        // copy stops before any child is touched.
        if (same_file(in_stat, guard.target)) {
            return fail(ErrorKind::InvalidInput,
                        fmt::format("cannot copy {} into itself", from.native()));
        }
    }
    // The stream closes the descriptor it is given, while `in` still belongs to copy_path, so it
    // gets a duplicate. F_DUPFD_CLOEXEC keeps the close-on-exec flag, which a plain dup would
    // drop.
    UniqueFd listing(::fcntl(in, F_DUPFD_CLOEXEC, 0));
    if (!listing) {
        return io_failure();
    }
    auto dir = open_dir_stream(std::move(listing));
    if (!dir) {
        return fail(dir.error());
    }
    auto names = read_names(dir->get());
    if (!names) {
        return fail(names.error());
    }
    // Closed before the recursion, so that each level of a deep tree keeps only the source
    // descriptor open and not a second one for the listing.
    dir.value().reset();
    for (const auto& name : *names) {
        if (auto copied = copy_path(from.child(name), to.child(name), guard); !copied) {
            return copied;
        }
    }
    return {};
}

// Opens the source, following links, so a link is copied as the file or folder it leads to, and
// one leading nowhere counts as not found. The type is taken from the open descriptor rather than
// the path, so it cannot change between the check and the reading.
VoidResult copy_path(const LocalPath& from, const LocalPath& to, CopyGuard& guard) {
    // Non-blocking so that a named pipe is looked at, not waited on.
    auto in = from.open(O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!in) {
        const auto* io = std::get_if<FacilityError>(&in.error().payload());
        if (in.error().kind() == ErrorKind::Io && io != nullptr && io->code == ENOENT) {
            return fail(ErrorKind::NotFound,
                        fmt::format("copy source {} not found", from.native()));
        }
        return fail(in.error());
    }
    struct stat in_stat {};
    if (::fstat(in->get(), &in_stat) != 0) {
        return io_failure();
    }
    if (S_ISDIR(in_stat.st_mode)) {
        return copy_dir(in->get(), in_stat, from, to, guard);
    }
    if (!S_ISREG(in_stat.st_mode)) {
        return fail(ErrorKind::NotRegulaFile,
                    fmt::format("copy source {} is neither a file nor a folder", from.native()));
    }
    // The source is known to be a regular file now, so blocking reads are restored. F_SETFL
    // replaces the whole flag set, hence the read of the current flags first.
    int flags = ::fcntl(in->get(), F_GETFL);
    if (flags < 0 || ::fcntl(in->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return io_failure();
    }
    return copy_open_file(in->get(), in_stat, to);
}

}  // namespace

// Opens without blocking whatever the caller asked, then judges the type by the descriptor itself.
// O_NOCTTY keeps a terminal from becoming the controlling one merely by being looked at.
Result<UniqueFd> open_local_file(const LocalPath& path, int flags, mode_t mode) {
    auto refused = [&path] {
        return fail(ErrorKind::PermissionDenied,
                    fmt::format("{} is not a regular file", path.native()));
    };
    auto fd = path.open(flags | O_NONBLOCK | O_NOCTTY, mode);
    if (!fd) {
        // Opening a pipe for writing without a reader, or a socket, fails
        // so instead of waiting.
        const auto* io = std::get_if<FacilityError>(&fd.error().payload());
        if (io != nullptr && io->code == ENXIO) {
            return refused();
        }
        return fd;
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) {
        return io_failure();
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return refused();
    }
    // The added O_NONBLOCK is taken off again, but only if the caller did not ask for it: plain
    // O_RDONLY comes back blocking, O_RDONLY | O_NONBLOCK comes back as requested.
    if ((flags & O_NONBLOCK) == 0) {
        int now = ::fcntl(fd->get(), F_GETFL);
        if (now < 0 || ::fcntl(fd->get(), F_SETFL, now & ~O_NONBLOCK) != 0) {
            return io_failure();
        }
    }
    return fd;
}

Result<LocalMetadata> stat_local(const LocalPath& path) {
    struct statx st {};
    // The root has no leaf to look up, and open_parent refuses it, so it is described through its
    // own descriptor.
    if (path.is_root()) {
        return stat_local_target(path);
    }
    auto parent = path.open_parent();
    if (!parent) {
        return fail(parent.error());
    }
    std::string leaf(path.leaf());
    if (int err = statx_at(parent->get(), leaf.c_str(), AT_SYMLINK_NOFOLLOW, st); err != 0) {
        return io_failure(err);
    }
    return metadata_from(st);
}

// O_PATH needs no read permission on the file and does not open a device or pipe for use, so
// metadata is available even where the content is not.
Result<LocalMetadata> stat_local_target(const LocalPath& path) {
    auto fd = path.open(O_PATH);
    if (!fd) {
        return fail(fd.error());
    }
    struct statx st {};
    if (int err = statx_at(fd->get(), "", AT_EMPTY_PATH, st); err != 0) {
        return io_failure(err);
    }
    return metadata_from(st);
}

namespace {

// The metadata a listing gives the item `name` of the folder open as `dfd`;
// 0 or the errno of its statx.
int listed_metadata_at(int dfd, const std::string& name, LocalMetadata& metadata) {
    struct statx st {};
    if (int err = statx_at(dfd, name.c_str(), AT_SYMLINK_NOFOLLOW, st); err != 0) {
        return err;
    }
    metadata = metadata_from(st);
    // A link shows what it leads to no more openly than that file is.
    if (S_ISLNK(st.stx_mode)) {
        // Only the mode comes from the target; size and times stay the link's own. A link to a
        // 0600 file is listed with 0600 instead of the link's usual 0777, and one leading nowhere
        // with 0.
        struct statx target {};
        metadata.mode = statx_at(dfd, name.c_str(), 0, target) == 0 ? (target.stx_mode & 07777) : 0;
    }
    return 0;
}

}  // namespace

Result<std::vector<LocalItem>> list_local_dir(const LocalPath& folder) {
    auto fd = folder.open(O_RDONLY | O_DIRECTORY);
    if (!fd) {
        return fail(fd.error());
    }
    auto dir = open_dir_stream(std::move(*fd));
    if (!dir) {
        return fail(dir.error());
    }
    auto names = read_names(dir->get());
    if (!names) {
        return fail(names.error());
    }
    // Borrowed from the stream, which therefore has to outlive the loop.
    int dfd = ::dirfd(dir->get());
    std::vector<LocalItem> items;
    items.reserve(names->size());
    for (auto& name : *names) {
        // New content being written, or what a crash left of it.
        if (is_put_body_name(name)) {
            continue;
        }
        LocalMetadata metadata;
        // Whatever the error, one unreadable item does not spoil the listing; find_local_item,
        // asked for a single name, reports such an error instead.
        if (listed_metadata_at(dfd, name, metadata) != 0) {
            continue;
        }
        items.push_back(LocalItem{std::move(name), metadata});
    }
    return items;
}

Result<std::optional<LocalItem>> find_local_item(const LocalPath& folder, std::string name) {
    // Only a name a listing of the folder can hold.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos || is_put_body_name(name)) {
        return std::optional<LocalItem>();
    }
    // Unlike the listing, one look-up needs no read permission on the folder, so O_PATH is enough.
    auto fd = folder.open(O_PATH | O_DIRECTORY);
    if (!fd) {
        return fail(fd.error());
    }
    LocalMetadata metadata;
    if (int err = listed_metadata_at(fd->get(), name, metadata); err != 0) {
        // Gone, never there, or a name no folder can hold.
        if (err == ENOENT || err == ENAMETOOLONG) {
            return std::optional<LocalItem>();
        }
        return io_failure(err);
    }
    return std::optional<LocalItem>(LocalItem{std::move(name), metadata});
}

VoidResult make_local_dirs(const LocalPath& folder) {
    std::vector<LocalPath> chain;
    // Collected from the deepest folder upwards and then made in reverse: for a/b/c the chain is
    // a/b/c, a/b, a, and a is created first. For the root the chain is empty and only the final
    // check runs.
    for (LocalPath p = folder; !p.is_root(); p = p.parent()) {
        chain.push_back(p);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        auto parent = it->open_parent();
        if (!parent) {
            return fail(parent.error());
        }
        std::string leaf(it->leaf());
        // EEXIST covers both a folder that was there before and one that another thread or program
        // made in the meantime.
        if (::mkdirat(parent->get(), leaf.c_str(), 0777) != 0 && errno != EEXIST) {
            return io_failure();
        }
    }
    // An existing file in the way shows here as "not a directory".
    auto check = folder.open(O_PATH | O_DIRECTORY);
    if (!check) {
        return fail(check.error());
    }
    return {};
}

VoidResult remove_local_path(const LocalPath& path) {
    auto parent = path.open_parent();
    if (!parent) {
        return fail(parent.error());
    }
    std::string leaf(path.leaf());
    struct statx st {};
    if (int err = statx_at(parent->get(), leaf.c_str(), AT_SYMLINK_NOFOLLOW, st); err != 0) {
        return io_failure(err);
    }
    // The look-up did not follow links, so a link to a folder is not a folder here and is simply
    // unlinked, leaving its target untouched.
    if (S_ISDIR(st.stx_mode)) {
        return remove_tree_at(parent->get(), leaf);
    }
    if (::unlinkat(parent->get(), leaf.c_str(), 0) != 0) {
        return io_failure();
    }
    return {};
}

VoidResult rename_local_path(const LocalPath& from, const LocalPath& to) {
    auto from_parent = from.open_parent();
    if (!from_parent) {
        return fail(from_parent.error());
    }
    auto to_parent = to.open_parent();
    if (!to_parent) {
        return fail(to_parent.error());
    }
    std::string from_leaf(from.leaf());
    std::string to_leaf(to.leaf());
    // Neither leaf is resolved, so a link is renamed itself. Between two file systems the call
    // fails with EXDEV, which is returned as is; there is no fallback to copying.
    if (::renameat(from_parent->get(), from_leaf.c_str(), to_parent->get(), to_leaf.c_str()) !=
        0) {
        return io_failure();
    }
    return {};
}

VoidResult rename_local_path_if_free(const LocalPath& from, const LocalPath& to) {
    auto from_parent = from.open_parent();
    if (!from_parent) {
        return fail(from_parent.error());
    }
    auto to_parent = to.open_parent();
    if (!to_parent) {
        return fail(to_parent.error());
    }
    std::string from_leaf(from.leaf());
    std::string to_leaf(to.leaf());
    const auto taken = [&to] {
        return fail(ErrorKind::AlreadyExists, fmt::format("rename {} failed, file name exists",
                                                          std::string(to.leaf())));
    };
    if (::renameat2(from_parent->get(), from_leaf.c_str(), to_parent->get(), to_leaf.c_str(),
                    RENAME_NOREPLACE) == 0) {
        return {};
    }
    if (errno == EEXIST) {
        return taken();
    }
    // EINVAL means the file system lacks the flag, ENOSYS that the kernel lacks the call. EINVAL
    // also comes from moving a folder below itself, which the plain rename then refuses again.
    if (errno != EINVAL && errno != ENOSYS) {
        return io_failure();
    }
    // Not following links makes a dangling link count as a taken name; following it would give
    // ENOENT and let the rename replace it.
    struct stat existing {};
    if (::fstatat(to_parent->get(), to_leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        return taken();
    }
    if (errno != ENOENT) {
        return io_failure();
    }
    if (::renameat(from_parent->get(), from_leaf.c_str(), to_parent->get(), to_leaf.c_str()) !=
        0) {
        return io_failure();
    }
    return {};
}

VoidResult copy_local_path(const LocalPath& from, const LocalPath& to) {
    // Compares the path texts before anything is created: copying docs to docs/old, or to docs
    // itself, ends here. Detours through links are left to the guard.
    if (to.is_within(from)) {
        return fail(ErrorKind::InvalidInput,
                    fmt::format("cannot copy {} into itself", from.native()));
    }
    CopyGuard guard;
    return copy_path(from, to, guard);
}

Result<LocalSpace> local_space(const LocalPath& path) {
    auto fd = path.open(O_PATH);
    if (!fd) {
        return fail(fd.error());
    }
    struct statvfs st {};
    if (::fstatvfs(fd->get(), &st) != 0) {
        return io_failure();
    }
    // Block counts are in units of f_frsize, and the cast comes first so that the product is
    // 64-bit: 1000 blocks of 4096 give 4096000 bytes. f_bfree includes blocks reserved for the
    // superuser.
    return LocalSpace{static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize,
                      static_cast<std::uint64_t>(st.f_bfree) * st.f_frsize};
}

}  // namespace cloudapi::vfs::local_disk
