// The FUSE side of a FileSystem: the session on /dev/fuse, its dispatcher
// threads, the inode table, the open handles the kernel holds and the
// requests waiting for an asynchronous response.
//
// Locks, in the order they may nest: rename_guard_ (shared by renames,
// exclusive between notify_begin and notify_end) before pending_lock_ or
// the inode table's lock; pending_lock_ before the deadlines' lock, which
// comes before loop_lock_ and the dispatch loop's lock; open_lock_,
// statfs_lock_ and the inode table's lock are leaves. No lock is held while
// a kernel notification is sent (notify_end sends them once it has let go
// of rename_guard_), nor while a callback runs, except rename_guard_ across
// a rename's, and open_lock_ across the GetFileInfo of open_file_info (which
// takes no lock of ours).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "drives/fuse_host/dispatch_loop.hpp"
#include "drives/fuse_host/inode_table.hpp"
#include "drives/fuse_host/ntstatus.hpp"
#include "drives/fuse_host/records.hpp"
#include "drives/fuse_host/request_deadlines.hpp"

struct fuse_session;
struct fuse_req;

namespace cloudapi::drives::fuse_host {

class FileSystem;

// The largest read the kernel sends (the session's buffer takes 1 MiB plus
// the request header) and how far ahead of a sequential reader it reads.
inline constexpr unsigned kMaxReadBytes = 1024 * 1024;
inline constexpr unsigned kReadAheadKib = 4096;
// How long a request may wait for its answer when the volume sets no
// IrpTimeout: then it is answered EIO, whatever its callback still does.
// Long enough for the slowest honest request (a listing paged in from a
// slow cloud, a read through several download retries).
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{120000};
// Dispatcher threads of a volume started with thread count 0.
inline constexpr unsigned kDefaultDispatcherThreads = 10;

// One open of a file or folder by the kernel (the FUSE file handle).
struct OpenNode {
    void* context = nullptr;
    std::string path;
    // The inode the kernel opened (0 for a folder): it outlives its name
    // when the file is unlinked while open.
    std::uint64_t ino = 0;
    bool writable = false;
    bool is_dir = false;
    // Directory reads: the name after which each offset continues.
    std::mutex dir_lock;
    std::map<std::uint64_t, std::u16string> markers;
    std::uint64_t next_offset = 1;
};

// Bytes that a resize leaves unset: a read's buffer is filled by the read
// before any of it is replied, so clearing a megabyte first is wasted work.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    template <class U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

// A request answered later through send_response. Only the bytes the
// response reports as transferred are ever replied.
struct PendingRequest {
    fuse_req* req = nullptr;
    // Its entry in the deadlines: whoever claims it replies.
    std::uint64_t call = 0;
    std::uint32_t kind = 0;
    std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>> buffer;
    // Directory reads only.
    OpenNode* node = nullptr;
    std::uint64_t dir_ino = 0;
    std::size_t reply_size = 0;
    bool plus = false;
};

class FuseHost {
public:
    explicit FuseHost(FileSystem& fs);
    FuseHost(const FuseHost&) = delete;
    FuseHost& operator=(const FuseHost&) = delete;
    ~FuseHost();

    NTSTATUS mount(const std::string& folder);
    NTSTATUS start(unsigned thread_count);
    void unmount();
    const std::string& mount_point() const { return mount_point_; }
    // Whether callbacks whose requests were answered by their deadline are
    // still running: the file system must then outlive them.
    bool has_unfinished_callbacks() const;

    NTSTATUS complete(const TransactRsp& response);
    // Completes a pending read with `data` instead of its own buffer.
    NTSTATUS complete_read(const TransactRsp& response, std::span<const std::uint8_t> data);
    NTSTATUS notify_begin(std::uint32_t timeout_ms);
    NTSTATUS notify(const NotifyInfo* info, std::size_t size);
    NTSTATUS notify_end();

    // ---- used by the FUSE operations ----
    FileSystem& fs() { return fs_; }
    InodeTable& inodes() { return inodes_; }
    RequestDeadlines& deadlines() { return deadlines_; }
    double timeout_seconds() const;
    // Keeps a request answered later; its call is handed off.
    std::uint64_t register_pending(PendingRequest request);
    std::optional<PendingRequest> take_pending(std::uint64_t hint);
    void track_open(OpenNode* node);
    void untrack_open(OpenNode* node);
    // The attributes of a file through one of its open handles, for an
    // inode whose name is gone (unlinked while open); false when none is
    // open.
    bool open_file_info(std::uint64_t ino, FileInfo& info, NTSTATUS& status);
    std::shared_timed_mutex& rename_guard() { return rename_guard_; }
    // The volume sizes, asked again when older than a short while.
    NTSTATUS volume_info(VolumeInfo& out);
    // Lets the kernel read ahead kReadAheadKib of a file being read in
    // sequence, so that it asks for the largest reads the session takes.
    // Done once, at the first open: the kernel settles its read-ahead when
    // the session starts and only ever lowers it then.
    void raise_read_ahead();
    // Makes the kernel ask for the node's attributes again before it uses
    // them (its cached size may be older than the file). Safe inside an
    // operation on the node: no page or inode lock is involved.
    void drop_cached_attributes(std::uint64_t ino);

private:
    void run_loop();
    void finish_pending(PendingRequest request, const TransactRsp& response);
    void close_remaining_opens();
    void abort_connection();
    // Whether the session loop has ended, waiting for it at most `limit`.
    bool loop_ended_within(std::chrono::milliseconds limit);
    // Whether an unmount left the loop serving the detached mount.
    bool left_running() const;
    // Whether a request taken for an answer still waits for it.
    bool unanswered_pending();

    FileSystem& fs_;
    InodeTable inodes_;
    fuse_session* session_ = nullptr;
    std::string mount_point_;
    unsigned long connection_id_ = 0;
    std::atomic<bool> read_ahead_raised_{false};
    RequestDeadlines deadlines_;
    std::thread loop_;
    // The running session's threads, then those of ended sessions that
    // still have written-off threads, kept with their sessions until the
    // host goes.
    std::unique_ptr<DispatchLoop> dispatch_;
    std::vector<std::pair<std::unique_ptr<DispatchLoop>, fuse_session*>> retired_;
    mutable std::mutex loop_lock_;
    std::condition_variable loop_done_;
    bool loop_running_ = false;
    // An unmount left the loop serving a detached mount's open handles: the
    // host must outlive it.
    bool loop_left_running_ = false;

    std::mutex pending_lock_;
    std::condition_variable pending_empty_;
    std::unordered_map<std::uint64_t, PendingRequest> pending_;
    std::uint64_t next_hint_ = 1;

    std::mutex open_lock_;
    std::unordered_set<OpenNode*> opens_;

    // Under rename_guard_ held exclusively: what a notice of `action` on the
    // Linux path tells the kernel.
    void notify_path(std::uint32_t action, const std::string& path);

    // What one notification tells the kernel, sent by notify_end.
    struct KernelNotice {
        enum class Kind { Delete, Entry, Inode };
        Kind kind = Kind::Entry;
        // The folder of the name (the node itself for Inode).
        std::uint64_t parent = 0;
        std::uint64_t child = 0;
        std::string name;
    };

    std::shared_timed_mutex rename_guard_;
    // Under rename_guard_ held exclusively: whether notify_begin holds it,
    // whether the session still takes notifications, and what the
    // notifications so far tell the kernel.
    bool notifying_ = false;
    bool session_live_ = false;
    std::vector<KernelNotice> kernel_notices_;

    std::mutex statfs_lock_;
    std::optional<std::chrono::steady_clock::time_point> statfs_time_;
    VolumeInfo statfs_info_;
};

}  // namespace cloudapi::drives::fuse_host
