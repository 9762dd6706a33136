// Serves the kernel's FUSE low-level requests by turning them into calls on a file system with
// Windows-style callbacks: NTSTATUS results, UTF-16 backslash paths, FILETIME stamps. Apart from
// init and the two forgets, each operation starts with a ServedRequest that enters it in the
// host's deadlines, and the answer helpers claim the reply before sending it. The host's inode
// table turns inode numbers into paths, and an open gives the kernel a pointer to an OpenNode that
// later calls bring back and release deletes. Reads, writes and listings are registered as pending
// before their callback runs, since it may finish later. reply_directory packs a finished listing
// for the kernel and records where the next one resumes.
#define FUSE_USE_VERSION 312
#include "drives/fuse_host/fuse_ops.hpp"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "drives/fuse_host/dispatch_loop.hpp"
#include "drives/fuse_host/file_system.hpp"
#include "drives/fuse_host/fuse_host.hpp"
#include "drives/fuse_host/operation_scope.hpp"
#include "drives/fuse_host/utf16.hpp"
#include "kit/filetime.hpp"

namespace cloudapi::drives::fuse_host {

using kit::kFileTimeTicksPerSecond;
using kit::kUnixEpochFileTime;

namespace {

// The request the calling dispatcher thread serves. Once its deadline has
// answered it, its fuse_req may be freed and reused by another request, so
// nothing after the start of an operation reads the fuse_req but its one
// reply, and that only after claiming it.
struct Served {
    FuseHost* host = nullptr;
    // Copied at the start, so that callbacks can be given the process id after the fuse_req is
    // gone.
    std::uint32_t pid = 0;
    // The number deadlines().enter gave this request. claim and leave take it instead of the
    // fuse_req, and read, write and readdir copy it into their PendingRequest.
    std::uint64_t call = 0;
};

// A null host means this thread is inside no ServedRequest; host_of and pid_of test for that and
// then fall back to the fuse_req itself.
thread_local Served t_served;

// Reads the fuse_req, so it belongs before the request is entered in the deadlines. Without a
// context the process id is 0.
std::uint32_t pid_in(fuse_req_t req) {
    const fuse_ctx* ctx = fuse_req_ctx(req);
    return ctx == nullptr ? 0 : static_cast<std::uint32_t>(ctx->pid);
}

// From an operation's start to its end: the request is in the deadlines,
// answered with `late_errno` when its callback takes too long.
class ServedRequest {
public:
    // The previous value is saved before the body overwrites it, and the destructor puts it back.
    ServedRequest(fuse_req_t req, int late_errno) : saved_(t_served) {
        auto* host = static_cast<FuseHost*>(fuse_req_userdata(req));
        // Braced values are evaluated left to right, so the pid is read before enter() starts the
        // deadline. Swapping the two would read a fuse_req that may already have been answered and
        // freed.
        t_served = {host, pid_in(req), host->deadlines().enter(req, late_errno)};
    }
    ServedRequest(const ServedRequest&) = delete;
    ServedRequest& operator=(const ServedRequest&) = delete;
    ~ServedRequest() {
        // leave() needs the call number still held in t_served, so the saved value is restored
        // only after it. DispatchLoop::current() may be null, and then there is no loop to tell.
        if (t_served.host->deadlines().leave(t_served.call)) {
            if (DispatchLoop* loop = DispatchLoop::current()) loop->returned();
        }
        t_served = saved_;
    }

private:
    Served saved_;
};

// op_forget and op_forget_multi open no ServedRequest and take the second branch, which reads the
// live request. Inside a ServedRequest the fuse_req is not touched.
FuseHost& host_of(fuse_req_t req) {
    return t_served.host != nullptr ? *t_served.host : *static_cast<FuseHost*>(fuse_req_userdata(req));
}

// Prefers the copy made at the start for the same reason as host_of; pid_in alone could read a
// freed request late in an operation.
std::uint32_t pid_of(fuse_req_t req) { return t_served.host != nullptr ? t_served.pid : pid_in(req); }

// The one reply of the request being served, sent only when its deadline
// has not answered it already; otherwise -EALREADY, which the callers treat
// as a reply the kernel did not take (undoing what it would have handed out).
bool claim_served() { return t_served.host->deadlines().claim(t_served.call); }

// An error of 0 is FUSE's plain success reply. The claim is used up even when sending then fails,
// so an operation must not try a second answer after this one.
int answer_err(fuse_req_t req, int error) { return claim_served() ? fuse_reply_err(req, error) : -EALREADY; }

// Nonzero means the kernel did not receive the entry, so the caller has to give back the lookup
// count it took for it.
int answer_entry(fuse_req_t req, const fuse_entry_param* entry) {
    return claim_served() ? fuse_reply_entry(req, entry) : -EALREADY;
}

int answer_attr(fuse_req_t req, const struct stat* st, double timeout) {
    return claim_served() ? fuse_reply_attr(req, st, timeout) : -EALREADY;
}

// Nonzero means the kernel holds no handle and will send no release for it; the caller has to
// close and delete the node itself.
int answer_open(fuse_req_t req, const fuse_file_info* fi) {
    return claim_served() ? fuse_reply_open(req, fi) : -EALREADY;
}

int answer_create(fuse_req_t req, const fuse_entry_param* entry, const fuse_file_info* fi) {
    return claim_served() ? fuse_reply_create(req, entry, fi) : -EALREADY;
}

int answer_buf(fuse_req_t req, const char* data, std::size_t size) {
    return claim_served() ? fuse_reply_buf(req, data, size) : -EALREADY;
}

int answer_statfs(fuse_req_t req, const struct statvfs* st) {
    return claim_served() ? fuse_reply_statfs(req, st) : -EALREADY;
}

// "/a/b" -> "\a\b"; "/" -> "\". A backslash is part of a Linux name, not
// a separator: it becomes its full-width form, the form the tree stores it
// in, so "back\slash" is one name.
std::u16string host_name(const std::string& path) {
    std::u16string name = utf8_to_utf16(path);
    // One pass with an else-if keeps the two replacements apart. Turning slashes into backslashes
    // first and replacing backslashes in a second pass would make every separator part of a name.
    for (char16_t& c : name) {
        if (c == u'\\') {
            c = u'\uFF3C';
        } else if (c == u'/') {
            c = u'\\';
        }
    }
    return name;
}

// FILETIME counts 100-nanosecond ticks, so the remainder times 100 is nanoseconds: 15,000,000
// ticks past the Unix epoch give 1 s and 5,000,000 * 100 = 500,000,000 ns. Times at or before the
// epoch, an unset 0 included, become 0, which also keeps the unsigned subtraction from wrapping.
timespec to_timespec(std::uint64_t filetime) {
    if (filetime <= kUnixEpochFileTime) return {0, 0};
    const std::uint64_t ticks = filetime - kUnixEpochFileTime;
    return {static_cast<time_t>(ticks / kFileTimeTicksPerSecond),
            static_cast<long>((ticks % kFileTimeTicksPerSecond) * 100)};
}

// The reverse of to_timespec, rounding down to whole ticks: 1 s and 250 ns become the epoch plus
// 10,000,000 + 2 ticks. Negative seconds give 0, because the cast to unsigned would turn them into
// a huge number.
std::uint64_t to_filetime(const timespec& time) {
    if (time.tv_sec < 0) return 0;
    return kUnixEpochFileTime + static_cast<std::uint64_t>(time.tv_sec) * kFileTimeTicksPerSecond +
           static_cast<std::uint64_t>(time.tv_nsec) / 100;
}

bool is_dir(const FileInfo& info) { return (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

struct stat stat_of(FuseHost& host, std::uint64_t ino, const FileInfo& info) {
    const VolumeParams& params = host.fs().volume_params();
    struct stat st {};
    st.st_ino = ino;
    // A file is never shown more openly than its own mode where its
    // storage keeps one (a local folder's 0600 file under a "755" mount).
    std::uint32_t mode = is_dir(info) ? params.DirectoryMode : params.FileMode;
    // The storage's mode can take bits away from the mount's mode but not add any: 0644 & 0600
    // gives 0600, and 0644 & 0777 stays 0644. The mask also keeps the marker bit in UnixMode out
    // of st_mode unless the mount's mode has it.
    if ((info.UnixMode & kUnixModeKept) != 0) mode &= info.UnixMode;
    st.st_mode = (is_dir(info) ? S_IFDIR : S_IFREG) | mode;
    st.st_nlink = is_dir(info) ? 2 : 1;
    st.st_uid = params.OwnerUid;
    st.st_gid = params.OwnerGid;
    st.st_size = static_cast<off_t>(info.FileSize);
    st.st_blksize = 4096;
    // st_blocks counts 512-byte units whatever st_blksize says, so an allocation of 4096 bytes is
    // 8 blocks.
    st.st_blocks = static_cast<blkcnt_t>(info.AllocationSize / 512);
    st.st_atim = to_timespec(info.LastAccessTime);
    st.st_mtim = to_timespec(info.LastWriteTime);
    st.st_ctim = to_timespec(info.ChangeTime);
    return st;
}

fuse_entry_param entry_of(FuseHost& host, std::uint64_t ino, const FileInfo& info) {
    fuse_entry_param entry{};
    entry.ino = ino;
    entry.attr = stat_of(host, ino, info);
    // Both timeouts come from the host, so the kernel holds a name and its attributes for equally
    // long before asking again.
    entry.attr_timeout = host.timeout_seconds();
    entry.entry_timeout = host.timeout_seconds();
    return entry;
}

// Sends the request's one reply, so the calling operation must return without answering again.
// Success goes out as error 0, which suits operations that return no data, such as flush, unlink
// and rename.
void reply_status(fuse_req_t req, NTSTATUS status) {
    answer_err(req, nt_success(status) ? 0 : errno_from_ntstatus(status));
}

// fi->fh holds the pointer that hand_out stored. A null fi means the request came without an open
// handle, as a stat or truncate by path does.
OpenNode* node_of(const fuse_file_info* fi) {
    return fi == nullptr ? nullptr : reinterpret_cast<OpenNode*>(fi->fh);
}

// The synchronous callbacks, each run with the requesting process set.
NTSTATUS by_name(fuse_req_t req, const std::string& path, FileInfo& info) {
    FuseHost& host = host_of(req);
    const auto& callbacks = host.fs().callbacks();
    if (callbacks.GetFileInfoByName == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    // The null second argument marks a call that finishes before it returns; read, write and
    // readdir pass a TransactRsp there instead.
    OperationScope scope(pid_of(req), nullptr);
    const std::u16string name = host_name(path);
    return callbacks.GetFileInfoByName(&host.fs(), name.c_str(), &info);
}

// On success the caller owns `context` and must pass it to cleanup_and_close on each way out, or
// keep it in an OpenNode whose release does so.
NTSTATUS open_path(fuse_req_t req, const std::string& path, std::uint32_t access, void*& context,
                   FileInfo& info) {
    FuseHost& host = host_of(req);
    const auto& callbacks = host.fs().callbacks();
    if (callbacks.Open == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    OperationScope scope(pid_of(req), nullptr);
    const std::u16string name = host_name(path);
    return callbacks.Open(&host.fs(), name.c_str(), 0, access, &context, &info);
}

// Cleanup runs before Close because it still needs the context that Close ends. Its status is the
// result, which matters when `flags` asks for deletion: remove_common answers with it. Close
// reports nothing, and a missing Cleanup counts as success.
NTSTATUS cleanup_and_close(fuse_req_t req, const std::string& path, void* context,
                           std::uint32_t flags) {
    FuseHost& host = host_of(req);
    const auto& callbacks = host.fs().callbacks();
    OperationScope scope(req == nullptr ? 0 : pid_of(req), nullptr);
    const std::u16string name = host_name(path);
    NTSTATUS status = STATUS_SUCCESS;
    if (callbacks.Cleanup != nullptr) status = callbacks.Cleanup(&host.fs(), context, name.c_str(), flags);
    if (callbacks.Close != nullptr) callbacks.Close(&host.fs(), context);
    return status;
}

// An empty result means ENOENT has already been sent, so the caller has nothing left to do but
// return.
std::optional<std::string> path_or_reply(fuse_req_t req, fuse_ino_t ino) {
    auto path = host_of(req).inodes().path_of(ino);
    if (!path) answer_err(req, ENOENT);
    return path;
}

std::optional<std::string> child_or_reply(fuse_req_t req, fuse_ino_t parent, const char* name) {
    // The limit is in UTF-8 bytes and matches f_namemax in op_statfs: 100 characters of three
    // bytes each make 300 and are refused, while 255 ASCII letters pass.
    if (std::strlen(name) > 255) {
        answer_err(req, ENAMETOOLONG);
        return std::nullopt;
    }
    auto parent_path = path_or_reply(req, parent);
    if (!parent_path) return std::nullopt;
    return child_path(*parent_path, name);
}

std::uint32_t access_of(int flags) {
    std::uint32_t access = 0;
    // The access mode is a two-bit value rather than separate flags, and O_RDONLY is 0, so it has
    // to be masked out and compared; testing single bits could not find a read-only open.
    switch (flags & O_ACCMODE) {
        case O_WRONLY: access = FILE_WRITE_DATA; break;
        case O_RDWR: access = FILE_READ_DATA | FILE_WRITE_DATA; break;
        default: access = FILE_READ_DATA; break;
    }
    // Append is added to the write right: O_WRONLY | O_APPEND yields FILE_WRITE_DATA |
    // FILE_APPEND_DATA.
    if ((flags & O_APPEND) != 0) access |= FILE_APPEND_DATA;
    return access;
}

// Must come before the reply, since the kernel may use the handle from another thread as soon as
// it has it. When the reply then fails, the caller has to untrack the node again.
void hand_out(fuse_req_t req, fuse_file_info* fi, OpenNode* node) {
    host_of(req).track_open(node);
    fi->fh = reinterpret_cast<std::uint64_t>(node);
}

// ---- operations -------------------------------------------------------------

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    ServedRequest served(req, EIO);
    auto path = child_or_reply(req, parent, name);
    if (!path) return;
    FileInfo info;
    const NTSTATUS status = by_name(req, *path, info);
    if (!nt_success(status)) return reply_status(req, status);
    FuseHost& host = host_of(req);
    // Taken only once the entry is known to exist, so a failed lookup leaves no count behind. The
    // kernel gives the count back later through op_forget; when it did not take the reply, the
    // forget below does so at once.
    const std::uint64_t ino = host.inodes().lookup(*path);
    const fuse_entry_param entry = entry_of(host, ino, info);
    if (answer_entry(req, &entry) != 0) host.inodes().forget(ino, 1);
}

void op_forget(fuse_req_t req, fuse_ino_t ino, std::uint64_t nlookup) {
    host_of(req).inodes().forget(ino, nlookup);
    // The kernel expects no answer to a forget, but fuse_reply_none still has to be called to free
    // the request.
    fuse_reply_none(req);
}

void op_forget_multi(fuse_req_t req, std::size_t count, fuse_forget_data* forgets) {
    for (std::size_t i = 0; i < count; ++i) host_of(req).inodes().forget(forgets[i].ino, forgets[i].nlookup);
    // Comes after the loop because it frees the request, which host_of reads on each pass.
    fuse_reply_none(req);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    ServedRequest served(req, EIO);
    FuseHost& host = host_of(req);
    FileInfo info;
    NTSTATUS status = STATUS_SUCCESS;
    // Three sources are tried in order: the open handle, which works even when the name is gone;
    // then the inode's path; then whatever the host knows of an open file with this inode number.
    // ENOENT is sent only when all of them have nothing.
    if (OpenNode* node = node_of(fi); node != nullptr && host.fs().callbacks().GetFileInfo != nullptr) {
        OperationScope scope(pid_of(req), nullptr);
        status = host.fs().callbacks().GetFileInfo(&host.fs(), node->context, &info);
    } else if (auto path = host.inodes().path_of(ino)) {
        status = by_name(req, *path, info);
    } else {
        OperationScope scope(pid_of(req), nullptr);
        if (!host.open_file_info(ino, info, status)) { answer_err(req, ENOENT); return; }
    }
    if (!nt_success(status)) return reply_status(req, status);
    const struct stat st = stat_of(host, ino, info);
    answer_attr(req, &st, host.timeout_seconds());
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
    ServedRequest served(req, EIO);
    FuseHost& host = host_of(req);
    const auto& callbacks = host.fs().callbacks();
    OpenNode* node = node_of(fi);
    // An open handle's own path serves an inode whose name is gone.
    auto path = node != nullptr ? std::optional<std::string>(node->path) : path_or_reply(req, ino);
    if (!path) return;
    // Dropped before anything is changed, so pages read from the old content do not count as
    // current at the next open, even when a later step fails.
    host.inodes().forget_cached_pages(ino);
    void* context = node == nullptr ? nullptr : node->context;
    FileInfo info;
    NTSTATUS status = STATUS_SUCCESS;
    if (context == nullptr) {
        // Only a size change needs the right to write data; times and mode are changed through a
        // handle opened for attributes alone.
        const std::uint32_t access = (to_set & FUSE_SET_ATTR_SIZE) != 0 ? FILE_WRITE_DATA
                                                                          : FILE_WRITE_ATTRIBUTES;
        status = open_path(req, *path, access, context, info);
        if (!nt_success(status)) return reply_status(req, status);
    }
    {
        // The braces end this scope before cleanup_and_close opens its own. Size, times and mode
        // are applied in that order, each only if the one before succeeded, so a failure stops the
        // rest but does not undo what was done. Times follow the size so that a resize cannot
        // overwrite a time set in the same request.
        OperationScope scope(pid_of(req), nullptr);
        if ((to_set & FUSE_SET_ATTR_SIZE) != 0) {
            status = callbacks.SetFileSize == nullptr
                         ? STATUS_INVALID_DEVICE_REQUEST
                         : callbacks.SetFileSize(&host.fs(), context, static_cast<std::uint64_t>(attr->st_size),
                                                 false, &info);
        }
        constexpr int kTimes = FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW |
                               FUSE_SET_ATTR_MTIME_NOW;
        if (nt_success(status) && (to_set & kTimes) != 0) {
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            // The NOW bit is tested first, so it wins when both bits are set. Both times share one
            // clock reading and come out equal when both are set to now. A time that was not asked
            // for is passed as 0.
            const std::uint64_t atime = (to_set & FUSE_SET_ATTR_ATIME_NOW) ? to_filetime(now)
                                        : (to_set & FUSE_SET_ATTR_ATIME) ? to_filetime(attr->st_atim)
                                                                          : 0;
            const std::uint64_t mtime = (to_set & FUSE_SET_ATTR_MTIME_NOW) ? to_filetime(now)
                                        : (to_set & FUSE_SET_ATTR_MTIME) ? to_filetime(attr->st_mtim)
                                                                          : 0;
            status = callbacks.SetBasicInfo == nullptr
                         ? STATUS_INVALID_DEVICE_REQUEST
                         : callbacks.SetBasicInfo(&host.fs(), context, INVALID_FILE_ATTRIBUTES, 0,
                                                  atime, mtime, 0, &info);
        }
        // Only the permission bits: a set-user-ID bit on a storage's file
        // would let whoever runs it act as the service's user.
        if (nt_success(status) && (to_set & FUSE_SET_ATTR_MODE) != 0) {
            status = callbacks.SetUnixMode == nullptr
                         ? STATUS_INVALID_DEVICE_REQUEST
                         : callbacks.SetUnixMode(&host.fs(), context, attr->st_mode & 0777, &info);
        }
        // With none of the three changes asked for, as in a change of owner alone, `info` would
        // still be empty; it is read here so that the reply carries the file's real attributes.
        if (nt_success(status) && (to_set & (FUSE_SET_ATTR_SIZE | kTimes | FUSE_SET_ATTR_MODE)) == 0 &&
            callbacks.GetFileInfo != nullptr) {
            status = callbacks.GetFileInfo(&host.fs(), context, &info);
        }
    }
    // Closes only the handle opened above. One that came with the request stays open until its own
    // release.
    if (node == nullptr) cleanup_and_close(req, *path, context, 0);
    if (!nt_success(status)) return reply_status(req, status);
    const struct stat st = stat_of(host, ino, info);
    answer_attr(req, &st, host.timeout_seconds());
}

// The kernel keeps a file's cached pages across opens while the file stays
// at the version they were read from; any other open drops them. Writes
// through a handle reach the kernel's pages as they pass, but the version
// after them is only known once the storage has them, so a writable open
// (and its release) makes the next open read afresh. A file found at
// another version may also have another size than the one the kernel
// holds, which bounds its reads: that size is asked for again.
bool keep_cache_on_open(FuseHost& host, fuse_ino_t ino, const OpenNode& node, const FileInfo& info) {
    // The && stops at a writable handle, so keep_cached_pages is asked about read-only opens only.
    // The version it is given is the pair of size and last write time.
    const bool keep = !node.writable &&
                      host.inodes().keep_cached_pages(ino, {info.FileSize, info.LastWriteTime});
    if (node.writable) host.inodes().forget_cached_pages(ino);
    if (!keep) host.drop_cached_attributes(ino);
    return keep;
}

void open_common(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, bool want_dir) {
    FuseHost& host = host_of(req);
    // An inode whose name a rename gave to another file since the kernel
    // looked it up: ESTALE makes the kernel look the name up again and open
    // what holds it now, so a reader of a replaced file never finds none.
    auto path = host.inodes().path_of(ino);
    if (!path) {
        answer_err(req, ESTALE);
        return;
    }
    const std::uint32_t access = want_dir ? FILE_LIST_DIRECTORY : access_of(fi->flags);
    void* context = nullptr;
    FileInfo info;
    NTSTATUS status = open_path(req, *path, access, context, info);
    if (!nt_success(status)) return reply_status(req, status);
    // The type is known only after the open, so a mismatch has a context to close before the error
    // goes out.
    if (is_dir(info) != want_dir) {
        cleanup_and_close(req, *path, context, 0);
        { answer_err(req, want_dir ? ENOTDIR : EISDIR); return; }
    }
    // Truncation needs a handle with the right to write data, so O_RDONLY | O_TRUNC opens the file
    // and leaves its content alone. It runs before the node is made, so a failure has only the
    // context to close.
    if (!want_dir && (fi->flags & O_TRUNC) != 0 && (access & FILE_WRITE_DATA) != 0) {
        const auto& callbacks = host.fs().callbacks();
        OperationScope scope(pid_of(req), nullptr);
        status = callbacks.OverwriteEx == nullptr
                     ? STATUS_INVALID_DEVICE_REQUEST
                     : callbacks.OverwriteEx(&host.fs(), context, 0, false, 0, nullptr, 0, &info);
        if (!nt_success(status)) {
            cleanup_and_close(req, *path, context, 0);
            return reply_status(req, status);
        }
    }
    auto* node = new OpenNode();
    node->context = context;
    node->path = *path;
    node->ino = want_dir ? 0 : ino;
    node->is_dir = want_dir;
    // Flush, release and the page cache rules all go by this flag. An append-only right would
    // count as writing too.
    node->writable = (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    if (!want_dir) {
        host.raise_read_ahead();
        // Set before the reply because answer_open is what carries `fi` to the kernel.
        fi->keep_cache = keep_cache_on_open(host, ino, *node, info);
    }
    hand_out(req, fi, node);
    // Once the reply is taken, the node belongs to the handle and a release on another thread may
    // delete it, so nothing touches it after success. On failure no release will come, and
    // everything is undone here.
    if (answer_open(req, fi) != 0) {
        host.untrack_open(node);
        cleanup_and_close(req, node->path, node->context, 0);
        delete node;
    }
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    ServedRequest served(req, EIO);
    open_common(req, ino, fi, false);
}

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    ServedRequest served(req, EIO);
    open_common(req, ino, fi, true);
}

void release_common(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    OpenNode* node = node_of(fi);
    if (node != nullptr) {
        // The content after the last write is settled only now, so pages recorded while the file
        // was open for writing must not pass for a known version.
        if (node->writable) host_of(req).inodes().forget_cached_pages(ino);
        // Untracked first, so the host no longer lists a node whose context is closed and whose
        // memory is about to go.
        host_of(req).untrack_open(node);
        cleanup_and_close(req, node->path, node->context, 0);
        delete node;
    }
    // Sent whether or not there was a node, and without the status of the cleanup. A storage error
    // has to reach the program through flush or fsync.
    answer_err(req, 0);
}

// A release's answer reaches no program: a late one is simply 0.
void op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    ServedRequest served(req, 0);
    release_common(req, ino, fi);
}

void op_releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    ServedRequest served(req, 0);
    release_common(req, ino, fi);
}

void flush_common(fuse_req_t req, fuse_file_info* fi) {
    FuseHost& host = host_of(req);
    OpenNode* node = node_of(fi);
    // Only a handle that may have written has anything to commit; flushing
    // read handles would fail every close on a read-only volume.
    if (node == nullptr || !node->writable || host.fs().callbacks().Flush == nullptr) {
        { answer_err(req, 0); return; }
    }
    FileInfo info;
    OperationScope scope(pid_of(req), nullptr);
    reply_status(req, host.fs().callbacks().Flush(&host.fs(), node->context, &info));
}

void op_flush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    ServedRequest served(req, EIO);
    flush_common(req, fi);
}

// The unnamed int is the datasync flag: fsync and fdatasync both get the same full flush.
void op_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
    ServedRequest served(req, EIO);
    flush_common(req, fi);
}

// A storage that keeps modes gives the new file or folder the mode it was
// made with (the kernel has taken the caller's umask from it), as open(2)
// and mkdir(2) do: `cp` keeps a program runnable, `tar x` a file private.
NTSTATUS give_made_mode(fuse_req_t req, void* context, mode_t mode, FileInfo& info) {
    FuseHost& host = host_of(req);
    const auto& callbacks = host.fs().callbacks();
    const std::uint32_t wanted = mode & 0777;
    // Nothing to do when the storage keeps no modes or already chose the wanted one. For example,
    // mkdir with 0750 on a storage that made the folder 0755 goes on to SetUnixMode; with 0755 it
    // stops here. Masking with 0777 leaves set-user-ID and sticky bits out.
    if ((info.UnixMode & kUnixModeKept) == 0 || (info.UnixMode & 0777) == wanted ||
        callbacks.SetUnixMode == nullptr) {
        return STATUS_SUCCESS;
    }
    OperationScope scope(pid_of(req), nullptr);
    return callbacks.SetUnixMode(&host.fs(), context, wanted, &info);
}

void create_common(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi,
                   bool folder) {
    FuseHost& host = host_of(req);
    const auto& callbacks = host.fs().callbacks();
    auto path = child_or_reply(req, parent, name);
    if (!path) return;
    if (callbacks.CreateEx == nullptr) { answer_err(req, EOPNOTSUPP); return; }
    // op_mkdir passes a null `fi`, so its flags may be read only for a file.
    const std::uint32_t access = folder ? FILE_LIST_DIRECTORY : access_of(fi->flags);
    void* context = nullptr;
    FileInfo info;
    NTSTATUS status;
    {
        OperationScope scope(pid_of(req), nullptr);
        const std::u16string host_path = host_name(*path);
        status = callbacks.CreateEx(&host.fs(), host_path.c_str(),
                                    folder ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE, access,
                                    folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL,
                                    nullptr, 0, nullptr, 0, false, &context, &info);
    }
    if (!nt_success(status)) return reply_status(req, status);
    status = give_made_mode(req, context, mode, info);
    if (!nt_success(status)) {
        cleanup_and_close(req, *path, context, 0);
        return reply_status(req, status);
    }
    // The lookup count is taken after the last step that can fail, so the error returns above have
    // none to give back.
    const std::uint64_t ino = host.inodes().lookup(*path);
    const fuse_entry_param entry = entry_of(host, ino, info);
    if (folder) {
        // mkdir answers with an entry but no handle, so the context is closed here, before the
        // reply.
        cleanup_and_close(req, *path, context, 0);
        if (answer_entry(req, &entry) != 0) host.inodes().forget(ino, 1);
        return;
    }
    auto* node = new OpenNode();
    node->context = context;
    node->path = *path;
    node->ino = ino;
    // Set whatever the open flags were, so even a file created with O_RDONLY is flushed on close
    // and has its cached pages forgotten at release.
    node->writable = true;
    hand_out(req, fi, node);
    // This reply hands out two things at once, an inode count and a handle; if the kernel did not
    // take it, both have to be taken back.
    if (answer_create(req, &entry, fi) != 0) {
        host.untrack_open(node);
        host.inodes().forget(ino, 1);
        cleanup_and_close(req, node->path, node->context, 0);
        delete node;
    }
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    ServedRequest served(req, EIO);
    create_common(req, parent, name, mode, fi, false);
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    ServedRequest served(req, EIO);
    create_common(req, parent, name, mode, nullptr, true);
}

// unlink and rmdir: the entry is opened without data access (no download
// starts, a damaged file can still go), marked, then deleted at cleanup,
// whose outcome is the reply.
void remove_common(fuse_req_t req, fuse_ino_t parent, const char* name, bool folder) {
    FuseHost& host = host_of(req);
    const auto& callbacks = host.fs().callbacks();
    auto path = child_or_reply(req, parent, name);
    if (!path) return;
    void* context = nullptr;
    FileInfo info;
    NTSTATUS status = open_path(req, *path, DELETE_ACCESS, context, info);
    if (!nt_success(status)) return reply_status(req, status);
    // rmdir on a file answers ENOTDIR and unlink on a folder EISDIR. The check comes before
    // SetDelete, so the wrong kind is closed without being marked.
    if (is_dir(info) != folder) {
        cleanup_and_close(req, *path, context, 0);
        { answer_err(req, folder ? ENOTDIR : EISDIR); return; }
    }
    {
        OperationScope scope(pid_of(req), nullptr);
        const std::u16string host_path = host_name(*path);
        status = callbacks.SetDelete == nullptr
                     ? STATUS_INVALID_DEVICE_REQUEST
                     : callbacks.SetDelete(&host.fs(), context, host_path.c_str(), true);
    }
    if (!nt_success(status)) {
        cleanup_and_close(req, *path, context, 0);
        return reply_status(req, status);
    }
    status = cleanup_and_close(req, *path, context, FspCleanupDelete);
    // The inode table drops the name only after the deletion succeeded; after a failure the path
    // must go on resolving, since the file is still there.
    if (nt_success(status)) host.inodes().unlink(*path);
    reply_status(req, status);
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    ServedRequest served(req, EIO);
    remove_common(req, parent, name, false);
}

void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    ServedRequest served(req, EIO);
    remove_common(req, parent, name, true);
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
               const char* newname, unsigned int flags) {
    ServedRequest served(req, EIO);
    FuseHost& host = host_of(req);
    const auto& callbacks = host.fs().callbacks();
    // Any flag other than RENAME_NOREPLACE, such as RENAME_EXCHANGE, is refused instead of being
    // carried out as a plain rename.
    if ((flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) != 0) { answer_err(req, EINVAL); return; }
    auto from = child_or_reply(req, parent, name);
    if (!from) return;
    auto to = child_or_reply(req, newparent, newname);
    if (!to) return;
    if (callbacks.Rename == nullptr) { answer_err(req, EOPNOTSUPP); return; }
    // Held until the function returns, so it covers both the storage's rename and the inode
    // table's. Whoever takes the guard exclusively sees the two either before or after the move,
    // while several renames can share it.
    std::shared_lock no_notifications(host.rename_guard());
    void* context = nullptr;
    FileInfo info;
    NTSTATUS status = open_path(req, *from, DELETE_ACCESS, context, info);
    if (!nt_success(status)) return reply_status(req, status);
    {
        OperationScope scope(pid_of(req), nullptr);
        const std::u16string from_name = host_name(*from);
        const std::u16string to_name = host_name(*to);
        status = callbacks.Rename(&host.fs(), context, from_name.c_str(), to_name.c_str(),
                                  (flags & RENAME_NOREPLACE) == 0);
    }
    // Closed under the old name it was opened with. Its status is dropped; the reply is the
    // outcome of Rename.
    cleanup_and_close(req, *from, context, 0);
    // Follows the storage's success, so that inodes do not point to a path that was never moved
    // to.
    if (nt_success(status)) host.inodes().rename(*from, *to);
    reply_status(req, status);
}

void op_read(fuse_req_t req, fuse_ino_t, std::size_t size, off_t offset, fuse_file_info* fi) {
    ServedRequest served(req, EIO);
    FuseHost& host = host_of(req);
    OpenNode* node = node_of(fi);
    if (node == nullptr || host.fs().callbacks().Read == nullptr) { answer_err(req, EBADF); return; }
    PendingRequest pending;
    pending.req = req;
    pending.call = t_served.call;
    // The kind travels with the request because completion may happen on another thread, long
    // after op_read has returned.
    pending.kind = FspFsctlTransactReadKind;
    pending.buffer.resize(size);
    // Taken before the request is moved away. It stays valid because moving the buffer hands over
    // its storage instead of copying it; a copy would leave the callback writing into freed
    // memory.
    void* buffer = pending.buffer.data();
    TransactRsp response;
    // Registered before the callback runs, since a callback that returns STATUS_PENDING may
    // complete from another thread before this one gets control back. The hint is what ties that
    // completion to this request.
    response.Hint = host.register_pending(std::move(pending));
    std::uint32_t transferred = 0;
    NTSTATUS status;
    {
        OperationScope scope(pid_of(req), &response);
        status = host.fs().callbacks().Read(&host.fs(), node->context, buffer,
                                            static_cast<std::uint64_t>(offset),
                                            static_cast<std::uint32_t>(size), &transferred);
    }
    // From here a pending request belongs to its completion: the fuse_req and the buffer may
    // already be gone, so nothing below may run. A read that finished at once, failed ones
    // included, is completed here through the same path.
    if (status == STATUS_PENDING) return;
    response.IoStatus = {transferred, status};
    host.complete(response);
}

void op_write(fuse_req_t req, fuse_ino_t, const char* data, std::size_t size, off_t offset,
              fuse_file_info* fi) {
    ServedRequest served(req, EIO);
    FuseHost& host = host_of(req);
    OpenNode* node = node_of(fi);
    if (node == nullptr || host.fs().callbacks().Write == nullptr) { answer_err(req, EBADF); return; }
    // The kernel's data lives only during this call: the request keeps a copy.
    // Copied whole: the buffer's allocator builds element by element, so
    // an assign from the kernel's bytes would copy a megabyte a byte at a time.
    PendingRequest pending;
    pending.req = req;
    pending.call = t_served.call;
    pending.kind = FspFsctlTransactWriteKind;
    pending.buffer.resize(size);
    if (size > 0) std::memcpy(pending.buffer.data(), data, size);
    // Points into the copy, not at `data`, so a callback that writes later still has its bytes.
    const void* buffer = pending.buffer.data();
    TransactRsp response;
    response.Hint = host.register_pending(std::move(pending));
    std::uint32_t transferred = 0;
    FileInfo info;
    NTSTATUS status;
    {
        OperationScope scope(pid_of(req), &response);
        status = host.fs().callbacks().Write(&host.fs(), node->context, buffer,
                                             static_cast<std::uint64_t>(offset),
                                             static_cast<std::uint32_t>(size), false, false,
                                             &transferred, &info);
    }
    // As in op_read, a pending write is answered by its completion, and this thread must not touch
    // it again.
    if (status == STATUS_PENDING) return;
    response.IoStatus = {transferred, status};
    host.complete(response);
}

void readdir_common(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset,
                    fuse_file_info* fi, bool plus) {
    FuseHost& host = host_of(req);
    OpenNode* node = node_of(fi);
    if (node == nullptr || host.fs().callbacks().ReadDirectory == nullptr) {
        { answer_err(req, EBADF); return; }
    }
    std::optional<std::u16string> marker;
    if (offset != 0) {
        // Only the search needs the lock. The name is copied out because reply_directory may add
        // markers to the same map while the callback below runs.
        std::lock_guard guard(node->dir_lock);
        auto it = node->markers.find(static_cast<std::uint64_t>(offset));
        // An offset this handle never gave out has no name to continue from; the empty reply reads
        // as the end of the directory.
        if (it == node->markers.end()) { answer_buf(req, nullptr, 0); return; }
        // The offset is a cookie, not a position in bytes: if the entry "b" was sent with offset
        // 7, a read from 7 passes "b" as the marker and continues after it.
        marker = it->second;
    }
    PendingRequest pending;
    pending.req = req;
    pending.call = t_served.call;
    pending.kind = FspFsctlTransactQueryDirectoryKind;
    // Host entries are larger than the kernel's: leave room for a full page.
    pending.buffer.resize(size * 2 + 4096);
    pending.node = node;
    pending.dir_ino = ino;
    // The kernel's own limit is kept beside the larger buffer, as reply_directory must not send
    // more than this.
    pending.reply_size = size;
    pending.plus = plus;
    void* buffer = pending.buffer.data();
    const auto length = static_cast<std::uint32_t>(pending.buffer.size());
    TransactRsp response;
    response.Hint = host.register_pending(std::move(pending));
    std::uint32_t transferred = 0;
    NTSTATUS status;
    {
        OperationScope scope(pid_of(req), &response);
        status = host.fs().callbacks().ReadDirectory(&host.fs(), node->context, nullptr,
                                                     marker ? marker->c_str() : nullptr, buffer,
                                                     length, &transferred);
    }
    if (status == STATUS_PENDING) return;
    response.IoStatus = {transferred, status};
    host.complete(response);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset, fuse_file_info* fi) {
    ServedRequest served(req, EIO);
    readdir_common(req, ino, size, offset, fi, false);
}

void op_readdirplus(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset,
                    fuse_file_info* fi) {
    ServedRequest served(req, EIO);
    readdir_common(req, ino, size, offset, fi, true);
}

void op_statfs(fuse_req_t req, fuse_ino_t) {
    ServedRequest served(req, EIO);
    FuseHost& host = host_of(req);
    VolumeInfo info;
    NTSTATUS status;
    {
        OperationScope scope(pid_of(req), nullptr);
        status = host.volume_info(info);
    }
    // Checked after the scope has ended and before any figure is used, so a failed query does not
    // show up as an empty volume.
    if (!nt_success(status)) return reply_status(req, status);
    struct statvfs st {};
    st.f_bsize = 4096;
    st.f_frsize = 4096;
    // Block counts are in units of f_frsize, so 1 GiB is 262144 blocks, and a rest smaller than
    // 4096 bytes is dropped.
    st.f_blocks = info.TotalSize / 4096;
    st.f_bfree = info.FreeSize / 4096;
    st.f_bavail = info.FreeSize / 4096;
    st.f_namemax = 255;
    answer_statfs(req, &st);
}

void op_init(void*, fuse_conn_info* conn) {
    conn->want |= FUSE_CAP_ASYNC_READ;
    // With the writeback cache on, the kernel would hold writes back and trust its own size and
    // times. The page rules in keep_cache_on_open depend on writes arriving as they are made.
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
    // Bounds the size of a single op_write, and with it the copy made there, by the same constant
    // that names the read limit.
    conn->max_write = kMaxReadBytes;
}

fuse_lowlevel_ops make_operations() {
    // Zeroed first, so operations not set below stay null and libfuse answers them itself.
    fuse_lowlevel_ops ops{};
    ops.init = op_init;
    ops.lookup = op_lookup;
    ops.forget = op_forget;
    ops.forget_multi = op_forget_multi;
    ops.getattr = op_getattr;
    ops.setattr = op_setattr;
    ops.open = op_open;
    ops.opendir = op_opendir;
    ops.release = op_release;
    ops.releasedir = op_releasedir;
    ops.flush = op_flush;
    ops.fsync = op_fsync;
    ops.create = op_create;
    ops.mkdir = op_mkdir;
    ops.unlink = op_unlink;
    ops.rmdir = op_rmdir;
    ops.rename = op_rename;
    ops.read = op_read;
    ops.write = op_write;
    ops.readdir = op_readdir;
    ops.readdirplus = op_readdirplus;
    ops.statfs = op_statfs;
    return ops;
}

}  // namespace

const fuse_lowlevel_ops& fuse_operations() {
    // Built once, on the first call, and kept for the life of the program, so the reference stays
    // valid for each session that uses it.
    static const fuse_lowlevel_ops ops = make_operations();
    return ops;
}

// Turns the host's entries in request.buffer, `bytes` long, into a FUSE listing of at most
// reply_size. It answers with fuse_reply_buf directly, because t_served describes the calling
// thread's request and not necessarily this one; claiming the reply is left to the caller.
void reply_directory(FuseHost& host, PendingRequest& request, std::uint32_t bytes) {
    OpenNode& node = *request.node;
    const auto dir_path = host.inodes().path_of(request.dir_ino);
    std::vector<char> out(request.reply_size);
    std::size_t used = 0;
    std::uint32_t offset = 0;
    // Held to the end, so offsets and markers are given out together and a readdir on the same
    // handle cannot look up a half-recorded one.
    std::lock_guard guard(node.dir_lock);
    while (offset + sizeof(std::uint16_t) <= bytes) {
        // Entries start on 8-byte boundaries: one that ends at 106 is followed by one at (106 + 7)
        // / 8 * 8 = 112.
        offset = (offset + 7) / 8 * 8;
        if (offset + sizeof(DirInfo) > bytes) break;
        const auto* info = reinterpret_cast<const DirInfo*>(request.buffer.data() + offset);
        // A size below the header would wrap the name length computed next, and a size of 0 would
        // keep the loop on the same entry. A size past `bytes` would read beyond what the callback
        // filled.
        if (info->Size < sizeof(DirInfo) || offset + info->Size > bytes) break;
        const std::u16string_view name16(info->FileNameBuf(),
                                         (info->Size - sizeof(DirInfo)) / sizeof(char16_t));
        const std::string name = utf16_to_utf8(name16);
        // Read but not yet advanced, so an entry that turns out not to fit uses up no offset.
        const std::uint64_t next = node.next_offset;
        const std::string path = child_path(dir_path.value_or("/"), name);
        std::size_t added = 0;
        if (request.plus) {
            // A readdirplus entry counts as a lookup in the kernel, so a count is taken for each
            // one and given back when the entry does not fit.
            const std::uint64_t ino = host.inodes().lookup(path);
            const fuse_entry_param entry = entry_of(host, ino, info->FileInfo);
            added = fuse_add_direntry_plus(request.req, out.data() + used, out.size() - used,
                                           name.c_str(), &entry, static_cast<off_t>(next));
            if (added > out.size() - used) host.inodes().forget(ino, 1);
        } else {
            const std::uint64_t ino =
                host.inodes().find(path).value_or(std::hash<std::string>{}(path) | (1ULL << 62));
            const struct stat st = stat_of(host, ino, info->FileInfo);
            added = fuse_add_direntry(request.req, out.data() + used, out.size() - used,
                                      name.c_str(), &st, static_cast<off_t>(next));
        }
        // The add functions return the size an entry needs even when they could not write it: with
        // 100 bytes left and 120 needed, nothing is added and the listing stops. The kernel's next
        // call resumes after the last entry that did fit.
        if (added > out.size() - used) break;
        used += added;
        // Recorded only for entries that are in the reply, under the same offset the kernel was
        // given for them.
        node.markers[next] = std::u16string(name16);
        ++node.next_offset;
        offset += info->Size;
    }
    // Sends only the bytes used. With none used, the kernel takes the reply as the end of the
    // directory.
    fuse_reply_buf(request.req, out.data(), used);
}

}  // namespace cloudapi::drives::fuse_host
