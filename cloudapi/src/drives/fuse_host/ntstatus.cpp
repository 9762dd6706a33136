/*
 * Translates errors in two steps: Win32 codes into NTSTATUS values, and these into the errno of a
 * FUSE reply. Both are plain switches whose default catches what has no case of its own, so a
 * Win32 error needs a case in each to end as anything but EIO. For example, 2 becomes
 * STATUS_OBJECT_NAME_NOT_FOUND and then ENOENT.
 */
#include "drives/fuse_host/ntstatus.hpp"

#include <cerrno>

namespace cloudapi::drives::fuse_host {

NTSTATUS nt_status_from_win32(std::uint32_t code) {
    switch (code) {
        // Without this case 0 would fall to the default and become 0xC0070000, a failure.
        case 0: return STATUS_SUCCESS;
        case 2: return STATUS_OBJECT_NAME_NOT_FOUND;
        case 3: return STATUS_OBJECT_PATH_NOT_FOUND;
        case 5: return STATUS_ACCESS_DENIED;
        case 13: return STATUS_DATA_ERROR;
        case 14: return STATUS_NO_MEMORY;
        case 31: return STATUS_UNSUCCESSFUL;
        case 50: return STATUS_NOT_SUPPORTED;
        case 56: return STATUS_TOO_MANY_COMMANDS;
        case 87: return STATUS_INVALID_PARAMETER;
        case 109: return STATUS_PIPE_BROKEN;
        case 112: return STATUS_DISK_FULL;
        case 145: return STATUS_DIRECTORY_NOT_EMPTY;
        case 183: return STATUS_OBJECT_NAME_COLLISION;
        case 206: return STATUS_NAME_TOO_LONG;
        case 267: return STATUS_NOT_A_DIRECTORY;
        case 336: return STATUS_FILE_IS_A_DIRECTORY;
        case 1117: return STATUS_IO_DEVICE_ERROR;
        case 1225: return STATUS_CONNECTION_REFUSED;
        case 1227: return STATUS_ADDRESS_ALREADY_ASSOCIATED;
        case 1228: return STATUS_ADDRESS_NOT_ASSOCIATED;
        case 1236: return STATUS_CONNECTION_ABORTED;
        case 1460: return STATUS_IO_TIMEOUT;
        case 6009: return STATUS_MEDIA_WRITE_PROTECTED;
        // Only the low 16 bits survive: 32 gives 0xC0070020. The top bit makes the value negative,
        // so `nt_success` sees a failure, and `errno_from_ntstatus` answers EIO for it.
        default: return to_status(0xC0070000u | (code & 0xFFFFu));
    }
}

int errno_from_ntstatus(NTSTATUS status) {
    switch (status) {
        case STATUS_OBJECT_NAME_NOT_FOUND:
        case STATUS_OBJECT_PATH_NOT_FOUND: return ENOENT;
        case STATUS_ACCESS_DENIED: return EACCES;
        case STATUS_OBJECT_NAME_COLLISION: return EEXIST;
        case STATUS_DIRECTORY_NOT_EMPTY: return ENOTEMPTY;
        case STATUS_DISK_FULL: return ENOSPC;
        case STATUS_NOT_A_DIRECTORY: return ENOTDIR;
        case STATUS_FILE_IS_A_DIRECTORY: return EISDIR;
        case STATUS_MEDIA_WRITE_PROTECTED: return EROFS;
        case STATUS_NOT_SAME_DEVICE: return EXDEV;
        case STATUS_NOT_SUPPORTED:
        // Also the answer for a callback entry left null, so an operation the file system does not
        // provide is reported as unsupported.
        case STATUS_INVALID_DEVICE_REQUEST: return EOPNOTSUPP;
        case STATUS_INVALID_PARAMETER: return EINVAL;
        case STATUS_NO_MEMORY:
        case STATUS_INSUFFICIENT_RESOURCES: return ENOMEM;
        case STATUS_NAME_TOO_LONG: return ENAMETOOLONG;
        case STATUS_IO_TIMEOUT: return ETIMEDOUT;
        case STATUS_CONNECTION_REFUSED: return ECONNREFUSED;
        case STATUS_CONNECTION_ABORTED: return ECONNABORTED;
        case STATUS_ADDRESS_ALREADY_ASSOCIATED: return EADDRINUSE;
        case STATUS_ADDRESS_NOT_ASSOCIATED: return EADDRNOTAVAIL;
        case STATUS_PIPE_BROKEN: return EPIPE;
        case STATUS_TOO_MANY_COMMANDS: return EAGAIN;
        // A warning rather than an error by its top bits, yet negative, so `nt_success` counts it
        // as a failure.
        case STATUS_BUFFER_OVERFLOW: return ERANGE;
        case STATUS_CANCELLED: return EINTR;
        default: return EIO;
    }
}

}  // namespace cloudapi::drives::fuse_host
