/*
 * Checks the creation arguments, then hands mounting, dispatching, completions and notices to the
 * FuseHost it owns. That host calls back through the stored parameters and callback table, so both
 * live as long as it does.
 */
#include "drives/fuse_host/file_system.hpp"

#include "drives/fuse_host/fuse_host.hpp"
#include "drives/fuse_host/operation_scope.hpp"

namespace cloudapi::drives::fuse_host {

namespace {
constexpr std::size_t kMaxFileSystemName = 16;
}  // namespace

// host_ must stay declared last: FuseHost's constructor already reads IrpTimeout through
// volume_params(), and its destructor may still wait for callbacks that use the other members.
FileSystem::FileSystem(const VolumeParams& params, const Interface& callbacks)
    : params_(params), callbacks_(callbacks), host_(std::make_unique<FuseHost>(*this)) {}

NTSTATUS FileSystem::create(std::u16string_view device_name, const VolumeParams& params,
                            const Interface* callbacks, std::unique_ptr<FileSystem>& out) {
    if (callbacks == nullptr || (device_name != u"WinFsp.Disk" && device_name != u"WinFsp.Net") ||
        params.FileSystemName.size() > kMaxFileSystemName) {
        return STATUS_INVALID_PARAMETER;
    }
    // The table is copied, so the caller's may go afterwards. A file system already in `out` is
    // destroyed, and so unmounted; a refused call leaves it alone.
    out.reset(new FileSystem(params, *callbacks));
    return STATUS_SUCCESS;
}

FileSystem::~FileSystem() { host_->unmount(); }

NTSTATUS FileSystem::set_mount_point(const std::string& folder) { return host_->mount(folder); }

const std::string& FileSystem::mount_point() const { return host_->mount_point(); }

void FileSystem::remove_mount_point() { host_->unmount(); }

bool FileSystem::has_unfinished_callbacks() const { return host_->has_unfinished_callbacks(); }

// Needs a mount point first; while the loop runs, another call succeeds without changing the
// thread count.
NTSTATUS FileSystem::start_dispatcher(unsigned thread_count) { return host_->start(thread_count); }

void FileSystem::stop_dispatcher() { host_->unmount(); }

NTSTATUS FileSystem::send_response(const TransactRsp& response) {
    return host_->complete(response);
}

NTSTATUS FileSystem::send_read_response(const TransactRsp& response,
                                        std::span<const std::uint8_t> data) {
    return host_->complete_read(response, data);
}

NTSTATUS FileSystem::notify_begin(std::uint32_t timeout_ms) {
    return host_->notify_begin(timeout_ms);
}

// Only queues kernel notices; notify_end sends them after releasing the rename guard.
NTSTATUS FileSystem::notify(const NotifyInfo* info, std::size_t size) {
    return host_->notify(info, size);
}

NTSTATUS FileSystem::notify_end() { return host_->notify_end(); }

OperationContext* FileSystem::get_operation_context() { return OperationScope::current(); }

std::uint32_t FileSystem::operation_process_id() { return OperationScope::process_id(); }

}  // namespace cloudapi::drives::fuse_host
