// The three conversions every drive callback ends in: an error into the
// status the host receives, an entry into a file-information record, and a
// host file name into a path of the virtual file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"
#include "drives/fuse_host/ntstatus.hpp"
#include "drives/fuse_host/records.hpp"

namespace cloudapi::drives {

using kit::CoreError;
using vfs::entry::Entry;

using fuse_host::NTSTATUS;

// A failure as a callback holds it until it leaves: a Win32 code or an
// NTSTATUS.
struct AdapterStatus {
    enum class Form : std::uint8_t { Win32, NtStatus };
    Form form = Form::NtStatus;
    std::uint32_t value = 0;

    static AdapterStatus win32(std::uint32_t code) { return {Form::Win32, code}; }
    static AdapterStatus nt(NTSTATUS status) {
        return {Form::NtStatus, static_cast<std::uint32_t>(status)};
    }
    // The NTSTATUS at the boundary: a Win32 code converted, an NTSTATUS as is.
    NTSTATUS ntstatus() const;

    bool operator==(const AdapterStatus&) const = default;
};

AdapterStatus error_to_ntstatus(CoreError error);

// The status of a failed result, as the callbacks answer it.
inline NTSTATUS status_of(const CoreError& error) { return error_to_ntstatus(error).ntstatus(); }

void fill_file_info(const Entry& entry, fuse_host::FileInfo* info);

// `length` counts the units of `name` including its terminator; 0 is a
// caller error.
std::string to_virtual_path(std::string_view source_path, const char16_t* name, std::size_t length);

// The read-only refusal every changing callback answers.
NTSTATUS read_only_status();

}  // namespace cloudapi::drives
