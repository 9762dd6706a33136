#define FUSE_USE_VERSION 312
#include "drives/fuse_host/fuse_host.hpp"

#include <fuse_lowlevel.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "kit/logging/logging.hpp"
#include "platform/fuse_abort.hpp"
#include "platform/mount_detach.hpp"
#include "drives/fuse_host/file_system.hpp"
#include "drives/fuse_host/fuse_ops.hpp"
#include "drives/fuse_host/utf16.hpp"
#include "drives/fuse_host/log_target.hpp"

namespace cloudapi::drives::fuse_host {

using platform::abort_fuse_connection;

namespace {

// How long an unmount waits for the pending requests to be answered, and
// then for the kernel to let the session go: together well inside the
// 10 s a supervisor gives a stopping service before it kills it (which
// would leave the mount dead).
constexpr std::chrono::seconds kDrainLimit{3};
constexpr std::chrono::seconds kReleaseLimit{2};
// How long the loop may take to end once the connection was cut.
constexpr std::chrono::seconds kAbortLimit{2};
constexpr std::chrono::milliseconds kDrainCheck{20};
constexpr std::chrono::seconds kStatfsCacheTime{2};
// U+FF3C in UTF-8: the host's form of a backslash inside a Linux name.
constexpr std::string_view kFullWidthBackslash = "\xEF\xBC\xBC";

// The "major:minor" device of the mount at `folder`, from the mount table
// (asking the folder itself would wait for our own dispatcher).
unsigned long connection_of(const std::string& folder) {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    unsigned long found = 0;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point != folder) continue;
        const auto colon = device.find(':');
        if (colon == std::string::npos) continue;
        found = std::stoul(device.substr(colon + 1));
    }
    return found;
}

}  // namespace

std::chrono::milliseconds request_timeout(const VolumeParams& params) {
    return params.IrpTimeout == 0 ? kDefaultRequestTimeout : std::chrono::milliseconds(params.IrpTimeout);
}

FuseHost::FuseHost(FileSystem& fs)
    : fs_(fs), deadlines_(request_timeout(fs.volume_params()), [this] {
          std::lock_guard guard(loop_lock_);
          if (dispatch_) dispatch_->write_off();
      }) {}

FuseHost::~FuseHost() {
    unmount();
    // Only now are written-off callbacks waited for: their threads still
    // use the session and this host when they come back.
    for (auto& [loop, session] : retired_) {
        loop.reset();
        fuse_session_destroy(session);
    }
}

bool FuseHost::loop_ended_within(std::chrono::milliseconds limit) {
    std::unique_lock guard(loop_lock_);
    return loop_done_.wait_for(guard, limit, [this] { return !loop_running_; });
}

bool FuseHost::left_running() const {
    std::lock_guard guard(loop_lock_);
    return loop_left_running_;
}

bool FuseHost::has_unfinished_callbacks() const {
    std::lock_guard guard(loop_lock_);
    if (loop_left_running_) return true;
    for (const auto& [loop, session] : retired_) {
        if (loop->has_written_off()) return true;
    }
    return dispatch_ && dispatch_->has_written_off();
}

double FuseHost::timeout_seconds() const {
    return fs_.volume_params().FileInfoTimeout / 1000.0;
}

NTSTATUS FuseHost::mount(const std::string& folder) {
    if (session_ != nullptr) return STATUS_INVALID_PARAMETER;
    const VolumeParams& params = fs_.volume_params();
    std::string options = "fsname=" + utf16_to_utf8(params.FileSystemName) +
                          ",subtype=" + utf16_to_utf8(params.FileSystemName);
    for (char& c : options) {
        if (c == ' ') c = '_';
    }
    if (params.ReadOnlyVolume) options += ",ro";
    if (params.AllowOther) options += ",allow_other,default_permissions";
    std::string program = "tavrin";
    std::string dash_o = "-o";
    char* argv[] = {program.data(), dash_o.data(), options.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    session_ = fuse_session_new(&args, &fuse_operations(), sizeof(fuse_lowlevel_ops), this);
    fuse_opt_free_args(&args);
    if (session_ == nullptr) return STATUS_INVALID_PARAMETER;
    if (fuse_session_mount(session_, folder.c_str()) != 0) {
        fuse_session_destroy(session_);
        session_ = nullptr;
        return STATUS_ACCESS_DENIED;
    }
    mount_point_ = folder;
    session_live_ = true;
    connection_id_ = connection_of(folder);
    return STATUS_SUCCESS;
}

NTSTATUS FuseHost::start(unsigned thread_count) {
    if (session_ == nullptr) return STATUS_INVALID_PARAMETER;
    {
        std::lock_guard guard(loop_lock_);
        if (loop_running_) return STATUS_SUCCESS;
        loop_running_ = true;
        dispatch_ = std::make_unique<DispatchLoop>(session_, thread_count == 0 ? kDefaultDispatcherThreads
                                                                              : thread_count);
    }
    // Outside loop_lock_: the watchdog takes it under the deadlines' lock.
    deadlines_.start();
    loop_ = std::thread([this] { run_loop(); });
    return STATUS_SUCCESS;
}

void FuseHost::run_loop() {
    DispatchLoop* loop = nullptr;
    {
        std::lock_guard guard(loop_lock_);
        loop = dispatch_.get();
    }
    const int result = loop->run();
    if (fs_.callbacks().DispatcherStopped != nullptr) {
        fs_.callbacks().DispatcherStopped(&fs_, result == 0);
    }
    std::lock_guard guard(loop_lock_);
    loop_running_ = false;
    loop_done_.notify_all();
}

void FuseHost::abort_connection() {
    if (!abort_fuse_connection(connection_id_)) {
        TV_WARN(kTarget, "could not abort the FUSE connection {} of {}", connection_id_, mount_point_);
    }
}

void FuseHost::unmount() {
    if (session_ == nullptr || left_running()) return;
    {
        // Requests answered by their deadline wait only for their late
        // completion, which is dropped: they hold nothing up.
        const auto until = std::chrono::steady_clock::now() + kDrainLimit;
        while (unanswered_pending() && std::chrono::steady_clock::now() < until) {
            std::unique_lock guard(pending_lock_);
            pending_empty_.wait_for(guard, kDrainCheck);
        }
    }
    {
        // Detached, the mount takes no new opens; handles still open are
        // served until they close, when the kernel ends the session. The
        // session itself stays open: closing it under the running loop
        // would leave the mount dead instead of gone.
        std::unique_lock notify_guard(rename_guard_);
        session_live_ = false;
        if (auto detached = platform::detach_mount(mount_point_); !detached) {
            TV_WARN(kTarget, "could not detach {}: {}", mount_point_, detached.error().display());
        }
    }
    if (!loop_ended_within(kReleaseLimit)) {
        // Handles kept open beyond the grace time: cut the session.
        fuse_session_exit(session_);
        abort_connection();
        // The kernel has answered every request it sent: callbacks that
        // still run no longer hold the session's end up.
        deadlines_.expire_all(ECONNABORTED);
    }
    if (!loop_ended_within(kAbortLimit)) {
        // The connection could not be cut (a normal user cannot reach the
        // FUSE control files): the detached mount is served until its last
        // handle closes and the kernel ends the session. Nothing the loop
        // uses may go before then, so the host stays as it is.
        TV_WARN(kTarget, "{} is detached; its session ends when the handles still open in it close",
                mount_point_);
        std::lock_guard guard(loop_lock_);
        loop_left_running_ = true;
        loop_.detach();
        return;
    }
    if (loop_.joinable()) loop_.join();
    deadlines_.stop();
    {
        // What still waits is answered; the entries stay, with the buffers
        // their late completions may still use, until those come.
        std::lock_guard guard(pending_lock_);
        for (auto& [hint, request] : pending_) {
            if (deadlines_.claim(request.call)) fuse_reply_err(request.req, EINTR);
        }
    }
    close_remaining_opens();
    fuse_session_unmount(session_);
    {
        std::lock_guard guard(loop_lock_);
        if (dispatch_->has_written_off()) {
            TV_WARN(kTarget, "{} unmounted with callbacks still running", mount_point_);
            retired_.emplace_back(std::move(dispatch_), session_);
        } else {
            dispatch_.reset();
            fuse_session_destroy(session_);
        }
    }
    session_ = nullptr;
    mount_point_.clear();
}

void FuseHost::close_remaining_opens() {
    std::unordered_set<OpenNode*> left;
    {
        std::lock_guard guard(open_lock_);
        left.swap(opens_);
    }
    const Interface& callbacks = fs_.callbacks();
    for (OpenNode* node : left) {
        const std::u16string name = utf8_to_utf16(node->path);
        if (callbacks.Cleanup != nullptr) callbacks.Cleanup(&fs_, node->context, name.c_str(), 0);
        if (callbacks.Close != nullptr) callbacks.Close(&fs_, node->context);
        delete node;
    }
}

std::uint64_t FuseHost::register_pending(PendingRequest request) {
    deadlines_.hand_off(request.call);
    std::lock_guard guard(pending_lock_);
    const std::uint64_t hint = next_hint_++;
    pending_.emplace(hint, std::move(request));
    return hint;
}

std::optional<PendingRequest> FuseHost::take_pending(std::uint64_t hint) {
    std::lock_guard guard(pending_lock_);
    auto it = pending_.find(hint);
    if (it == pending_.end()) return std::nullopt;
    PendingRequest request = std::move(it->second);
    pending_.erase(it);
    if (pending_.empty()) pending_empty_.notify_all();
    return request;
}

bool FuseHost::unanswered_pending() {
    std::lock_guard guard(pending_lock_);
    for (const auto& [hint, request] : pending_) {
        if (deadlines_.waiting(request.call)) return true;
    }
    return false;
}

// A completion that comes after the request was answered (by its deadline
// or by an unmount) is dropped: STATUS_TRANSACTION_NOT_FOUND.
NTSTATUS FuseHost::complete(const TransactRsp& response) {
    auto request = take_pending(response.Hint);
    if (!request || !deadlines_.claim(request->call)) return STATUS_TRANSACTION_NOT_FOUND;
    finish_pending(std::move(*request), response);
    return STATUS_SUCCESS;
}

NTSTATUS FuseHost::complete_read(const TransactRsp& response, std::span<const std::uint8_t> data) {
    auto request = take_pending(response.Hint);
    if (!request || !deadlines_.claim(request->call)) return STATUS_TRANSACTION_NOT_FOUND;
    if (request->kind != FspFsctlTransactReadKind || !nt_success(response.IoStatus.Status)) {
        finish_pending(std::move(*request), response);
        return STATUS_SUCCESS;
    }
    const std::size_t n = std::min<std::size_t>(response.IoStatus.Information, data.size());
    fuse_reply_buf(request->req, reinterpret_cast<const char*>(data.data()), n);
    return STATUS_SUCCESS;
}

void FuseHost::finish_pending(PendingRequest request, const TransactRsp& response) {
    if (!nt_success(response.IoStatus.Status)) {
        fuse_reply_err(request.req, errno_from_ntstatus(response.IoStatus.Status));
        return;
    }
    switch (request.kind) {
        case FspFsctlTransactReadKind: {
            const std::size_t n = std::min<std::size_t>(response.IoStatus.Information,
                                                        request.buffer.size());
            fuse_reply_buf(request.req, reinterpret_cast<const char*>(request.buffer.data()), n);
            return;
        }
        case FspFsctlTransactWriteKind:
            fuse_reply_write(request.req, response.IoStatus.Information);
            return;
        case FspFsctlTransactQueryDirectoryKind:
            reply_directory(*this, request, response.IoStatus.Information);
            return;
        default:
            fuse_reply_err(request.req, EIO);
    }
}

void FuseHost::track_open(OpenNode* node) {
    std::lock_guard guard(open_lock_);
    opens_.insert(node);
}

void FuseHost::untrack_open(OpenNode* node) {
    std::lock_guard guard(open_lock_);
    opens_.erase(node);
}

bool FuseHost::open_file_info(std::uint64_t ino, FileInfo& info, NTSTATUS& status) {
    if (ino == 0 || fs_.callbacks().GetFileInfo == nullptr) return false;
    // Held across the callback so that the node is not released meanwhile.
    std::lock_guard guard(open_lock_);
    for (OpenNode* node : opens_) {
        if (node->ino != ino || node->is_dir) continue;
        status = fs_.callbacks().GetFileInfo(&fs_, node->context, &info);
        return true;
    }
    return false;
}

NTSTATUS FuseHost::volume_info(VolumeInfo& out) {
    std::lock_guard guard(statfs_lock_);
    const auto now = std::chrono::steady_clock::now();
    if (statfs_time_ && now - *statfs_time_ < kStatfsCacheTime) {
        out = statfs_info_;
        return STATUS_SUCCESS;
    }
    if (fs_.callbacks().GetVolumeInfo == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    VolumeInfo info;
    const NTSTATUS status = fs_.callbacks().GetVolumeInfo(&fs_, &info);
    if (!nt_success(status)) return status;
    statfs_info_ = info;
    statfs_time_ = now;
    out = info;
    return STATUS_SUCCESS;
}

void FuseHost::raise_read_ahead() {
    if (connection_id_ == 0 || read_ahead_raised_.exchange(true)) return;
    // The mount's backing device info is named after its device, "0:<minor>".
    const std::string path = "/sys/class/bdi/0:" + std::to_string(connection_id_) + "/read_ahead_kb";
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        TV_DEBUG(kTarget, "read-ahead of {} stays the kernel's: {} not writable", mount_point_, path);
        return;
    }
    std::fputs(std::to_string(kReadAheadKib).c_str(), file);
    std::fclose(file);
}

void FuseHost::drop_cached_attributes(std::uint64_t ino) {
    fuse_lowlevel_notify_inval_inode(session_, ino, -1, 0);
}

NTSTATUS FuseHost::notify_begin(std::uint32_t timeout_ms) {
    if (!rename_guard_.try_lock_for(std::chrono::milliseconds(timeout_ms))) {
        return STATUS_IO_TIMEOUT;
    }
    notifying_ = true;
    return STATUS_SUCCESS;
}

NTSTATUS FuseHost::notify_end() {
    if (!notifying_) return STATUS_INVALID_PARAMETER;
    notifying_ = false;
    std::vector<KernelNotice> notices;
    notices.swap(kernel_notices_);
    rename_guard_.unlock();
    // Told with no lock held: the kernel takes the folder's lock for each,
    // and a program's request in that folder may be waiting for a rename,
    // which holds rename_guard_, to end.
    for (const KernelNotice& notice : notices) {
        switch (notice.kind) {
            case KernelNotice::Kind::Delete:
                fuse_lowlevel_notify_delete(session_, notice.parent, notice.child, notice.name.data(),
                                            notice.name.size());
                break;
            case KernelNotice::Kind::Entry:
                fuse_lowlevel_notify_inval_entry(session_, notice.parent, notice.name.data(),
                                                 notice.name.size());
                break;
            case KernelNotice::Kind::Inode:
                fuse_lowlevel_notify_inval_inode(session_, notice.parent, 0, 0);
                break;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS FuseHost::notify(const NotifyInfo* info, std::size_t size) {
    if (!notifying_ || info == nullptr || size < sizeof(NotifyInfo) || info->Size > size) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!session_live_) return STATUS_SUCCESS;
    const std::string host_path = utf16_to_utf8(
        {info->FileNameBuf(), (info->Size - sizeof(NotifyInfo)) / sizeof(char16_t)});
    // "\" separates the host's names; a backslash inside a Linux name
    // reaches the host as its full-width form (see host_name), so a
    // full-width one in a notice may stand for either, and the kernel knows
    // the name in its own form: the form it holds an inode of is told,
    // both when it holds both, the plain form when it holds neither.
    std::string path = host_path;
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    if (path.empty()) path = "/";
    std::string backslashed = path;
    for (std::size_t at = 0; (at = backslashed.find(kFullWidthBackslash, at)) != std::string::npos; ++at) {
        backslashed.replace(at, kFullWidthBackslash.size(), "\\");
    }
    const bool plain_known = inodes_.find(path).has_value();
    const bool backslashed_known = backslashed != path && inodes_.find(backslashed).has_value();
    if (plain_known || !backslashed_known) notify_path(info->Action, path);
    if (backslashed_known) notify_path(info->Action, backslashed);
    return STATUS_SUCCESS;
}

void FuseHost::notify_path(std::uint32_t action, const std::string& path) {
    const auto node = inodes_.find(path);
    if (action == FILE_ACTION_MODIFIED) {
        if (node) {
            inodes_.forget_cached_pages(*node);
            kernel_notices_.push_back({KernelNotice::Kind::Inode, *node, 0, {}});
        }
        return;
    }
    if (path == "/") return;
    auto [parent_path, name] = split_path(path);
    const auto parent = inodes_.find(parent_path);
    const bool gone = action == FILE_ACTION_REMOVED || action == FILE_ACTION_RENAMED_OLD_NAME;
    // The name's number ends with it, also one resting while the kernel
    // holds no inode of it: a file made there later is another file.
    if (gone) inodes_.unlink(path);
    if (!parent) return;
    if (gone && node) {
        kernel_notices_.push_back({KernelNotice::Kind::Delete, *parent, *node, std::move(name)});
    } else {
        kernel_notices_.push_back({KernelNotice::Kind::Entry, *parent, 0, std::move(name)});
    }
    kernel_notices_.push_back({KernelNotice::Kind::Inode, *parent, 0, {}});
}

}  // namespace cloudapi::drives::fuse_host
