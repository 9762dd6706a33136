// What every drive callback reaches: the volume's DriveContext (through the
// file system's user context) and the DriveFileContext of one open, plus
// the process-wide runtime the synchronous callbacks block on.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "vfs/change_events.hpp"
#include "vfs/drive_change_sink.hpp"
#include "drives/fuse_host/dir_buffer.hpp"
#include "drives/fuse_host/file_system.hpp"
#include "kit/runtime.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::drives {

using kit::Runtime;
using kit::Task;
using vfs::ChangeEvent;
using vfs::VirtualFileSystem;
using vfs::fs::ProcessInfo;

// Changes waiting for the volume's next notification tick, with the
// notices their announcers wait on (each held once per queued change, and
// released once the change was sent, or when the volume goes).
struct ChangeQueue {
    ChangeQueue() = default;
    ChangeQueue(const ChangeQueue&) = delete;
    ChangeQueue& operator=(const ChangeQueue&) = delete;
    ~ChangeQueue() {
        for (const auto& notice : notices) notice->release();
    }

    std::shared_mutex lock;
    std::vector<ChangeEvent> events;
    std::vector<vfs::DriveNoticePtr> notices;
};

struct DriveContext {
    std::string source_path;
    bool read_only = false;
    std::shared_ptr<VirtualFileSystem> file_system;
    std::shared_ptr<ChangeQueue> change_queue = std::make_shared<ChangeQueue>();
    // The volume's own runtime: its reads, writes and directory reads.
    std::shared_ptr<Runtime> runtime;
};

// One open file or folder; its address is the file context the host keeps.
struct DriveFileContext {
    std::uint64_t fh = 0;
    fuse_host::DirectoryBuffer* dir_buffer = nullptr;
};

inline DriveContext& context_of(fuse_host::FileSystem* fs) {
    return *static_cast<DriveContext*>(fs->UserContext);
}

inline DriveFileContext& file_context_of(void* file_context) {
    return *static_cast<DriveFileContext*>(file_context);
}

// The runtime the synchronous callbacks block their dispatcher thread on,
// built on first use.
Runtime& blocking_runtime();

template <class T>
T block(Task<T> task) {
    return blocking_runtime().block_on(std::move(task));
}

// The process a request of the calling dispatcher thread runs for.
ProcessInfo caller_process();

inline constexpr std::string_view kTarget = "cloudapi::drive";

}  // namespace cloudapi::drives
