// The status codes the drive host speaks: the NTSTATUS values its callbacks
// answer, the conversion of Win32 error codes into them, and their errno on
// the FUSE side.
#pragma once

#include <cstdint>

namespace cloudapi::drives::fuse_host {

using NTSTATUS = std::int32_t;

inline constexpr NTSTATUS to_status(std::uint32_t value) { return static_cast<NTSTATUS>(value); }

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_PENDING = 0x103;
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = to_status(0x80000005);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = to_status(0xC0000001);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = to_status(0xC000000D);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = to_status(0xC0000010);
inline constexpr NTSTATUS STATUS_NO_MEMORY = to_status(0xC0000017);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = to_status(0xC0000022);
inline constexpr NTSTATUS STATUS_NONCONTINUABLE_EXCEPTION = to_status(0xC0000025);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = to_status(0xC0000034);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = to_status(0xC0000035);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = to_status(0xC000003A);
inline constexpr NTSTATUS STATUS_DATA_ERROR = to_status(0xC000003E);
inline constexpr NTSTATUS STATUS_DISK_FULL = to_status(0xC000007F);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = to_status(0xC000009A);
inline constexpr NTSTATUS STATUS_MEDIA_WRITE_PROTECTED = to_status(0xC00000A2);
inline constexpr NTSTATUS STATUS_IO_TIMEOUT = to_status(0xC00000B5);
inline constexpr NTSTATUS STATUS_FILE_IS_A_DIRECTORY = to_status(0xC00000BA);
inline constexpr NTSTATUS STATUS_NOT_SAME_DEVICE = to_status(0xC00000D4);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = to_status(0xC00000BB);
inline constexpr NTSTATUS STATUS_TOO_MANY_COMMANDS = to_status(0xC00000C1);
inline constexpr NTSTATUS STATUS_DIRECTORY_NOT_EMPTY = to_status(0xC0000101);
inline constexpr NTSTATUS STATUS_NOT_A_DIRECTORY = to_status(0xC0000103);
inline constexpr NTSTATUS STATUS_NAME_TOO_LONG = to_status(0xC0000106);
inline constexpr NTSTATUS STATUS_CANCELLED = to_status(0xC0000120);
inline constexpr NTSTATUS STATUS_PIPE_BROKEN = to_status(0xC000014B);
inline constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = to_status(0xC0000185);
inline constexpr NTSTATUS STATUS_CONNECTION_REFUSED = to_status(0xC0000236);
inline constexpr NTSTATUS STATUS_ADDRESS_ALREADY_ASSOCIATED = to_status(0xC0000238);
inline constexpr NTSTATUS STATUS_ADDRESS_NOT_ASSOCIATED = to_status(0xC0000239);
inline constexpr NTSTATUS STATUS_CONNECTION_ABORTED = to_status(0xC0000241);
inline constexpr NTSTATUS STATUS_TRANSACTION_NOT_FOUND = to_status(0xC019004E);

inline constexpr bool nt_success(NTSTATUS status) { return status >= 0; }

// The NTSTATUS of a Win32 error code: the native status where Windows has
// one for it, else the code wrapped in the Win32 facility (0xC007xxxx).
NTSTATUS nt_status_from_win32(std::uint32_t code);

// The errno a FUSE reply carries for a failed status (EIO for statuses
// without a closer meaning). Not for success or STATUS_PENDING.
int errno_from_ntstatus(NTSTATUS status);

}  // namespace cloudapi::drives::fuse_host
