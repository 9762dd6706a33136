// A mounted file system served by callbacks, the way the drive adapter
// expects a WinFsp volume to behave: created with volume parameters and a
// table of callbacks, given a mount point, then dispatching requests on
// its own threads until the mount point is removed. Reads, writes and
// directory reads may answer STATUS_PENDING and complete later, from any
// thread, with send_response. On Linux the volume is a FUSE mount served
// through libfuse's low-level API.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "drives/fuse_host/ntstatus.hpp"
#include "drives/fuse_host/records.hpp"

namespace cloudapi::drives::fuse_host {

class FuseHost;

class FileSystem {
public:
    // Builds a file system ("WinFsp.Disk" or "WinFsp.Net"); nothing is
    // mounted yet. STATUS_INVALID_PARAMETER for another device name, a null
    // table, or a file-system name of more than 16 units.
    static NTSTATUS create(std::u16string_view device_name, const VolumeParams& params,
                           const Interface* callbacks, std::unique_ptr<FileSystem>& out);

    FileSystem(const FileSystem&) = delete;
    FileSystem& operator=(const FileSystem&) = delete;
    // Removes the mount point (draining pending requests) when still mounted,
    // then waits for every callback, also those past their deadlines.
    ~FileSystem();

    // The owner's value, handed back to every callback through the file system.
    void* UserContext = nullptr;

    const VolumeParams& volume_params() const { return params_; }
    const Interface& callbacks() const { return callbacks_; }

    // Mounts the volume on an existing folder. The volume answers requests
    // once the dispatcher runs.
    NTSTATUS set_mount_point(const std::string& folder);
    // The folder of the mount, empty while unmounted.
    const std::string& mount_point() const;
    // Stops taking new work, waits for the pending asynchronous requests to
    // be answered, unmounts the folder and ends the dispatcher; handles the
    // kernel still held are cleaned up and closed. Nothing while unmounted.
    void remove_mount_point();

    // Whether callbacks that outlived their requests' deadlines (answered
    // with an error) still run: the file system, and what its callbacks use,
    // must then be kept, since they come back into it.
    bool has_unfinished_callbacks() const;

    // Starts serving requests on `thread_count` threads (0: the default).
    NTSTATUS start_dispatcher(unsigned thread_count);
    // Ends serving: the same as remove_mount_point.
    void stop_dispatcher();

    // Completes a request answered earlier with STATUS_PENDING; the Hint
    // names it. STATUS_TRANSACTION_NOT_FOUND when no such request waits
    // (already answered, or dropped by an unmount).
    NTSTATUS send_response(const TransactRsp& response);
    // Completes a pending read with `data` in place of the buffer the read
    // was given (IoStatus.Information bytes of it at most), so that a read
    // that filled a buffer of its own needs no copy into that one.
    NTSTATUS send_read_response(const TransactRsp& response, std::span<const std::uint8_t> data);

    // Change notifications: begin waits at most `timeout_ms` for renames in
    // progress and holds further renames off until end.
    NTSTATUS notify_begin(std::uint32_t timeout_ms);
    NTSTATUS notify(const NotifyInfo* info, std::size_t size);
    NTSTATUS notify_end();

    // The operation being served on the calling thread (null outside a callback).
    static OperationContext* get_operation_context();
    // The id of the process whose request the calling thread serves (0 outside one).
    static std::uint32_t operation_process_id();

private:
    FileSystem(const VolumeParams& params, const Interface& callbacks);

    VolumeParams params_;
    Interface callbacks_;
    std::unique_ptr<FuseHost> host_;
};

}  // namespace cloudapi::drives::fuse_host
