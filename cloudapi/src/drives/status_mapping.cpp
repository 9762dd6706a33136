/*
 * Turns outcomes of the virtual file system into the forms the host understands. An error is first
 * sorted by its kind; I/O and HTTP errors go through a second table keyed by errno or status code.
 * The result stays an AdapterStatus until ntstatus() converts it at the boundary. Nothing here
 * keeps state, so the functions can be called in any order.
 */
#include "drives/status_mapping.hpp"

#include <cerrno>

#include "drives/fuse_host/utf16.hpp"

namespace cloudapi::drives {

using kit::CoreError;
using kit::ErrorKind;
using kit::FacilityError;
using vfs::entry::Entry;
using vfs::entry::EntryAttr;

namespace pw = fuse_host;

namespace {

constexpr std::uint32_t kErrorFileReadOnly = 6009;

// Codes without a case share the default, and so does 0, which error_to_ntstatus passes when an
// I/O error carries no code.
std::uint32_t win32_of_errno(int code) {
    switch (code) {
        case ENOENT: return 2;
        case EACCES:
        case EPERM: return 5;
        case EEXIST: return 183;
        case ENOTDIR: return 267;
        case EISDIR: return 336;
        case EINVAL: return 87;
        case ENAMETOOLONG: return 206;
        case ENOTEMPTY: return 145;
        case ENOSPC:
        case EDQUOT: return 112;
        default: return 571;
    }
}

// Agrees with the table of error kinds where both know the case: 404 gives 2 like NotFound, 403
// gives 5 like PermissionDenied, 409 gives 183 like AlreadyExists. Unlisted statuses, such as 500
// or 503, end in the default.
std::uint32_t win32_of_http(std::uint16_t status) {
    switch (status) {
        case 403: return 5;
        case 404: return 2;
        case 405: return 50;
        case 409: return 183;
        case 429: return 56;
        default: return 31;
    }
}

}  // namespace

// The cast undoes the one in AdapterStatus::nt, so an NTSTATUS comes out with the same 32 bits it
// went in with.
NTSTATUS AdapterStatus::ntstatus() const {
    return form == Form::Win32 ? pw::nt_status_from_win32(value) : static_cast<NTSTATUS>(value);
}

// Picks a code by kind alone except for Io and HttpError. An Io error carrying ENOSPC becomes 112,
// the same as InsufficientStorage, so a full disk looks alike from either source.
AdapterStatus error_to_ntstatus(CoreError error) {
    switch (error.kind()) {
        case ErrorKind::NotFound: return AdapterStatus::win32(2);
        case ErrorKind::PermissionDenied: return AdapterStatus::win32(5);
        case ErrorKind::DirectoryNotEmpty: return AdapterStatus::win32(145);
        case ErrorKind::InsufficientStorage: return AdapterStatus::win32(112);
        case ErrorKind::ConnectionRefused: return AdapterStatus::win32(1225);
        case ErrorKind::ConnectionReset:
        case ErrorKind::ConnectionAborted: return AdapterStatus::win32(1236);
        case ErrorKind::NotConnected: return AdapterStatus::win32(2250);
        case ErrorKind::AddrInUse: return AdapterStatus::win32(1227);
        case ErrorKind::AddrNotAvailable: return AdapterStatus::win32(1228);
        case ErrorKind::BrokenPipe: return AdapterStatus::win32(109);
        case ErrorKind::AlreadyExists: return AdapterStatus::win32(183);
        case ErrorKind::WouldBlock: return AdapterStatus::win32(346);
        case ErrorKind::InvalidInput:
        case ErrorKind::InvalidData: return AdapterStatus::win32(13);
        case ErrorKind::TimedOut: return AdapterStatus::win32(1460);
        case ErrorKind::WriteZero: return AdapterStatus::win32(1117);
        case ErrorKind::Interrupted:
        case ErrorKind::UnexpectedEof: return AdapterStatus::win32(31);
        case ErrorKind::Unsupported:
        case ErrorKind::Other: return AdapterStatus::win32(50);
        case ErrorKind::OutOfMemory: return AdapterStatus::win32(14);
        // ERROR_FILENAME_EXCED_RANGE: ENAMETOOLONG on the drive.
        case ErrorKind::PathTooLong: return AdapterStatus::win32(206);
        case ErrorKind::Io: {
            // get_if yields null when the payload is of another type, hence the fallback to 0.
            const auto* facility = std::get_if<FacilityError>(&error.payload());
            return AdapterStatus::win32(win32_of_errno(facility == nullptr ? 0 : facility->code));
        }
        case ErrorKind::HttpError: return AdapterStatus::win32(win32_of_http(error.http_status()));
        // A WebDAV server that refused or answered wrongly is an I/O
        // failure for the program on the drive, not an unsupported call.
        case ErrorKind::WebDavClientError: return AdapterStatus::win32(1117);
        // A read whose storage holds other content now, or cannot be
        // reached: the program learns it as an I/O error of its read.
        case ErrorKind::Download:
        case ErrorKind::HttpClientError: return AdapterStatus::win32(1117);
        // A kind without a case leaves as an NTSTATUS directly and skips the Win32 conversion.
        default: return AdapterStatus::nt(pw::STATUS_NOT_SUPPORTED);
    }
}

void fill_file_info(const Entry& entry, pw::FileInfo* info) {
    info->ReparseTag = 0;
    info->IndexNumber = 0;
    info->HardLinks = 0;
    info->FileSize = entry.get_size();
    // Rounds up to whole blocks of 4096 bytes: 0 stays 0, 1 and 4096 give 4096, 4097 gives 8192.
    info->AllocationSize = (info->FileSize + 4095) / 4096 * 4096;
    const EntryAttr attr = entry.get_attr();
    info->CreationTime = attr.create_time;
    info->LastAccessTime = attr.access_time;
    info->LastWriteTime = attr.write_time;
    info->ChangeTime = attr.write_time;
    info->FileAttributes = entry.is_dir() ? pw::FILE_ATTRIBUTE_DIRECTORY : pw::FILE_ATTRIBUTE_NORMAL;
    // The kDiskModeKept bit tells whether the storage holds a mode. If so, the low twelve bits
    // (permissions, setuid, setgid, sticky) are passed on with the host's own marker; otherwise 0
    // is reported.
    info->UnixMode = (attr.disk_mode & vfs::entry::kDiskModeKept) != 0
                         ? pw::kUnixModeKept | (attr.disk_mode & 07777)
                         : 0;
}

// With source path "/acc", "\docs\a.txt" becomes "/acc/docs/a.txt" and "\" becomes "/acc". A name
// that does not start with a separator also yields the source path.
std::string to_virtual_path(std::string_view source_path, const char16_t* name, std::size_t length) {
    // Drops the terminator that length counts. A length of 0 would wrap around here, which is why
    // callers add 1 to the visible size.
    std::string relative = pw::utf16_to_utf8({name, length - 1});
    for (char& c : relative) {
        if (c == '\\') c = '/';
    }
    if (relative.starts_with('/')) {
        relative.erase(0, 1);
    } else {
        relative.clear();
    }
    if (relative.empty()) return std::string(source_path);
    std::string path(source_path);
    // Puts exactly one slash at the joint: "/" and "a" give "/a", and so does an empty source
    // path.
    if (path.empty() || path.back() != '/') path += '/';
    return path + relative;
}

NTSTATUS read_only_status() { return pw::nt_status_from_win32(kErrorFileReadOnly); }

}  // namespace cloudapi::drives
