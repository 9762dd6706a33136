/*
 * Answers a folder listing in two halves. The callback copies what it needs from the host's call,
 * starts a task and returns pending; the task later sends the one response, matched to the request
 * by its hint. Names that pass the pattern are packed as records into the directory buffer of the
 * open handle, and each page is copied from there into the host's buffer. A task that is told to
 * fill the directory buffer must release it before reading from it, also when the fill failed.
 */
#include "drives/read_directory.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "drives/drive_context.hpp"
#include "drives/status_mapping.hpp"
#include "vfs/fs/dir_handles.hpp"
#include "kit/logging/logging.hpp"
#include "drives/fuse_host/utf16.hpp"

namespace cloudapi::drives {

using kit::Task;
using vfs::VirtualFileSystem;
using vfs::entry::EntryPtr;
using vfs::fs::read_dir_by_fh;

namespace pw = fuse_host;

namespace {

// Counted in UTF-16 units, not bytes: a name of 260 units is listed and one of 261 is skipped.
constexpr std::size_t kMaxNameUnits = 260;

// What the task needs after the callback has returned. Pattern and marker are copied into strings
// of their own, but file and buffer remain plain pointers, so both must stay valid until the
// response is sent.
struct CapturedListing {
    FileSystem* fs = nullptr;
    std::shared_ptr<VirtualFileSystem> file_system;
    DriveFileContext* file = nullptr;
    void* buffer = nullptr;
    std::uint32_t length = 0;
    std::uint64_t hint = 0;
    std::u16string pattern;
    // Empty means the listing starts from its beginning; a value is the name after which the page
    // continues.
    std::optional<std::u16string> marker;
};

// Fills the buffer from a fresh listing; the failure status otherwise.
Task<NTSTATUS> fill_buffer(const CapturedListing& request) {
    auto children = co_await read_dir_by_fh(*request.file_system, request.file->fh, false, false, false);
    if (!children) co_return status_of(children.error());
    std::vector<std::uint8_t> record;
    for (const EntryPtr& child : *children) {
        const std::u16string name = pw::utf8_to_utf16(child->get_name());
        // Filtering happens while filling, so the directory buffer holds matching names alone. A
        // later page served from it does not look at its own pattern again.
        if (!pattern_matches(request.pattern, name)) continue;
        if (name.size() > kMaxNameUnits) {
            // One name the host cannot carry costs that entry, not the listing.
            TV_WARN(kTarget, "read_directory skips a name of {} units", name.size());
            continue;
        }
        // The record is the fixed header plus the name without a terminator, so a name of 3 units
        // adds 6 bytes. Size is what tells the reader where the name ends.
        record.assign(sizeof(pw::DirInfo) + name.size() * sizeof(char16_t), 0);
        auto* info = reinterpret_cast<pw::DirInfo*>(record.data());
        info->Size = static_cast<std::uint16_t>(record.size());
        fill_file_info(*child, &info->FileInfo);
        std::memcpy(info->FileNameBuf(), name.data(), name.size() * sizeof(char16_t));
        NTSTATUS status = pw::STATUS_SUCCESS;
        // A refused record ends the fill with the status it set; the caller still releases the
        // buffer.
        if (!pw::fill_directory_buffer(request.file->dir_buffer, info, &status)) co_return status;
    }
    co_return pw::STATUS_SUCCESS;
}

Task<void> read_directory_async(CapturedListing request) {
    pw::TransactRsp response;
    response.Size = 128;
    response.Kind = pw::FspFsctlTransactQueryDirectoryKind;
    response.Hint = request.hint;
    TV_DEBUG(kTarget, "read_directory_async");
    NTSTATUS status = pw::STATUS_SUCCESS;
    // True makes this task the one that fills, and so the one that releases. False means either
    // that the buffer can be read as it is or that acquiring failed; status tells the two apart
    // below. A request without a marker asks for a fresh start.
    const bool must_fill =
        pw::acquire_directory_buffer(request.file->dir_buffer, !request.marker, 0, &status);
    if (must_fill) {
        status = co_await fill_buffer(request);
        pw::release_directory_buffer(request.file->dir_buffer);
    }
    if (!pw::nt_success(status)) {
        response.IoStatus = {0, status};
    } else {
        std::uint32_t bytes = 0;
        pw::read_directory_buffer(request.file->dir_buffer,
                                  request.marker ? request.marker->c_str() : nullptr,
                                  request.buffer, request.length, &bytes);
        response.IoStatus = {bytes, pw::STATUS_SUCCESS};
    }
    // Reached on success and on failure alike: the callback has already returned pending, so this
    // response is how the host learns the outcome.
    request.fs->send_response(response);
}

// Matches without recursion by remembering the last star and where its run ends. For "*b" against
// "abb", the star first takes nothing, then "a"; "b" matches the first b, but the name goes on, so
// the star is widened to "ab" and the last b completes the match.
bool match_from(std::u16string_view pattern, std::u16string_view name) {
    std::size_t p = 0, n = 0, star = std::u16string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            star = p++;
            resume = n;
        } else if (star != std::u16string_view::npos) {
            // Mismatch after a star: let the star take one more unit and retry the rest of the
            // pattern from there. Returning to the latest star is enough, since an earlier one
            // could gain nothing by taking more.
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    // Stars left over match an empty run, so "a*" accepts "a"; other leftovers such as the "b" in
    // "ab" mean the name was too short.
    return p == pattern.size();
}

}  // namespace

bool pattern_matches(std::u16string_view pattern, std::u16string_view name) {
    if (pattern.empty()) return false;
    std::u16string plain(pattern);
    for (char16_t& c : plain) {
        if (c == u'<') c = u'*';
        if (c == u'>') c = u'?';
    }
    return match_from(plain, name);
}

NTSTATUS read_directory(FileSystem* fs, void* file_context, const char16_t* pattern,
                        const char16_t* marker, void* buffer, std::uint32_t length,
                        std::uint32_t* transferred) {
    if (transferred != nullptr) *transferred = 0;
    pw::OperationContext* operation = FileSystem::get_operation_context();
    // The hint lives in the operation context of the current call, so it is checked and copied
    // here, before the work moves to the runtime.
    if (operation == nullptr || operation->Response == nullptr) return pw::STATUS_TRANSACTION_NOT_FOUND;
    if (buffer == nullptr) return pw::STATUS_INSUFFICIENT_RESOURCES;
    DriveContext& drive = context_of(fs);
    CapturedListing request;
    request.fs = fs;
    request.file_system = drive.file_system;
    request.file = &file_context_of(file_context);
    request.buffer = buffer;
    request.length = length;
    request.hint = operation->Response->Hint;
    // No pattern means the whole folder; an empty string would match nothing.
    request.pattern = pattern == nullptr ? std::u16string(u"*") : std::u16string(pw::terminated_view(pattern));
    if (marker != nullptr) request.marker = std::u16string(pw::terminated_view(marker));
    drive.runtime->spawn(read_directory_async(std::move(request)));
    return pw::STATUS_PENDING;
}

}  // namespace cloudapi::drives
