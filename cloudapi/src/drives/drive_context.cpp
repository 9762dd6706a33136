#include "drives/drive_context.hpp"

#include "platform/process_identity.hpp"

namespace cloudapi::drives {

using kit::Runtime;
using vfs::fs::ProcessInfo;

Runtime& blocking_runtime() {
    static Runtime runtime("drive-blocking");
    return runtime;
}

ProcessInfo caller_process() {
    // The host reports the requesting thread; the process is its thread group.
    const std::uint32_t tid = fuse_host::FileSystem::operation_process_id();
    return ProcessInfo{platform::thread_group_id(tid).value_or(tid), std::nullopt};
}

}  // namespace cloudapi::drives
