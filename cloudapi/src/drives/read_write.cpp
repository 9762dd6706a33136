/*
 * Serves reads and writes on an open handle without holding up the host's call. The shared capture
 * step copies the request, the callback starts a task on the volume's runtime and returns pending,
 * and the task sends the response under the same hint. Reads collect the bytes in memory of their
 * own and send them along with the reply; writes take them from the host's buffer and return
 * refreshed file information. Tasks carry the handle number and look its row up when they need it,
 * so a handle no longer in the table becomes an error reply.
 */
#include "drives/read_write.hpp"

#include <algorithm>
#include <memory>
#include <span>

#include "drives/drive_context.hpp"
#include "drives/status_mapping.hpp"
#include "vfs/entry/opened_version.hpp"
#include "vfs/entry/write.hpp"
#include "vfs/fs/file_handles.hpp"
#include "vfs/fs/write_and_details.hpp"
#include "kit/logging/logging.hpp"

namespace cloudapi::drives {

using kit::Result;
using kit::Task;
using vfs::VirtualFileSystem;
using vfs::entry::read_opened_version_to;
using vfs::entry::mark_write_failed;
using vfs::fs::find_entry_by_fh;
using vfs::fs::get_path_by_fh;
using vfs::fs::write_by_fh;

namespace pw = fuse_host;

namespace {

// Owned by the task's frame. The shared pointer keeps the file system alive while the task runs,
// and the handle number is copied so the task does not depend on the host's file context. The
// buffer is borrowed.
struct Captured {
    FileSystem* fs = nullptr;
    std::shared_ptr<VirtualFileSystem> file_system;
    bool read_only = false;
    std::uint64_t fh = 0;
    void* buffer = nullptr;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::uint64_t hint = 0;
    bool write_to_end_of_file = false;
    bool constrained_io = false;
};

// IoStatus is left for the task to set before sending.
pw::TransactRsp response_of(std::uint32_t kind, std::uint64_t hint) {
    pw::TransactRsp response;
    response.Size = 128;
    response.Kind = kind;
    response.Hint = hint;
    return response;
}

// Each way out sends one response: failures go through send_response with 0 bytes, a finished read
// through send_read_response with its data.
Task<void> read_task(Captured request) {
    pw::TransactRsp response = response_of(pw::FspFsctlTransactReadKind, request.hint);
    TV_DEBUG(kTarget, "read offset: {} len: {}", request.offset, request.length);
    auto row = find_entry_by_fh(*request.file_system, request.fh);
    if (!row) {
        response.IoStatus = {0, status_of(row.error())};
        request.fs->send_response(response);
        co_return;
    }
    // The read fills a buffer of the task's own, which the reply is sent
    // from: the read's buffer of the host may be gone by then (an unmount
    // answers and drops what waits).
    auto data = std::make_unique_for_overwrite<std::uint8_t[]>(request.length);
    const std::span<std::uint8_t> dest(data.get(), request.length);
    auto read = co_await read_opened_version_to(*row, request.fh, request.offset, dest);
    if (!read) {
        response.IoStatus = {0, status_of(read.error())};
        request.fs->send_response(response);
        co_return;
    }
    // Keeps the reply inside the buffer. The memory was allocated uninitialized, so just the first
    // n bytes may be sent: a request for 4096 that reads 1000 sends 1000.
    const std::size_t n = std::min<std::size_t>(*read, request.length);
    TV_DEBUG(kTarget, "after read, {}bytes read", n);
    response.IoStatus = {static_cast<std::uint32_t>(n), pw::STATUS_SUCCESS};
    request.fs->send_read_response(response, dest.first(n));
}

// The bytes of a write that may land: a constrained (paging) write never
// grows the file, so it is cut at the current size.
Result<std::uint32_t> writable_length(const Captured& request) {
    // An ordinary write may extend the file, so its length passes unchanged and no row is looked
    // up.
    if (!request.constrained_io) return request.length;
    auto row = find_entry_by_fh(*request.file_system, request.fh);
    if (!row) return std::unexpected(row.error());
    const std::uint64_t size = row->entry->get_size();
    // Must come before the subtraction below, which is unsigned and would wrap to a huge value for
    // an offset past the end.
    if (request.offset >= size) return 0u;
    // With a size of 5000, a write of 4096 at offset 4000 is cut to 1000. The result never exceeds
    // the requested length, so the cast loses nothing.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(request.length, size - request.offset));
}

// Both references point into write_task's frame, which stays alive while it awaits this. Returns
// the bytes written, which may be fewer than asked for when the write is constrained.
Task<Result<std::uint64_t>> write_body(const Captured& request, pw::FileInfo& info) {
    if (kit::logging::is_enabled(kit::logging::Level::Debug, kTarget)) {
        auto path = get_path_by_fh(*request.file_system, request.fh);
        if (!path) co_return std::unexpected(path.error());
        TV_DEBUG(kTarget, "write to {} {} {}/{} eof {}", request.fh, *path, request.offset,
                 request.length, request.write_to_end_of_file);
    }
    auto length = writable_length(request);
    if (!length) co_return std::unexpected(length.error());
    std::uint64_t written = 0;
    // A write cut to nothing skips the storage but still succeeds, with 0 bytes and current file
    // information.
    if (*length > 0) {
        const std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(request.buffer),
                                                 *length);
        auto wrote = co_await write_by_fh(*request.file_system, request.fh, data, request.offset);
        if (!wrote) co_return std::unexpected(wrote.error());
        written = *wrote;
    }
    // Looked up after the write so that the reported information includes its effect, such as a
    // larger size.
    auto row = find_entry_by_fh(*request.file_system, request.fh);
    if (!row) co_return std::unexpected(row.error());
    fill_file_info(*row->entry, &info);
    co_return written;
}

// Answers the write, then uses the result of sending to learn whether the host was still waiting
// for it.
Task<void> write_task(Captured request) {
    pw::TransactRsp response = response_of(pw::FspFsctlTransactWriteKind, request.hint);
    if (request.read_only) {
        response.IoStatus = {0, read_only_status()};
    } else {
        // The file information is written straight into the response, so this must finish before
        // the response is sent.
        auto written = co_await write_body(request, response.Rsp.Write.FileInfo);
        response.IoStatus = written ? pw::IoStatusBlock{static_cast<std::uint32_t>(*written), pw::STATUS_SUCCESS}
                                    : pw::IoStatusBlock{0, status_of(written.error())};
    }
    // A read-only refusal is left out because it wrote nothing that could have changed the copy.
    if (request.fs->send_response(response) == pw::STATUS_TRANSACTION_NOT_FOUND && !request.read_only) {
        // The writer was answered with an error before the write ended (its
        // deadline, an unmount) and may have given up, yet the bytes may have
        // landed: the copy is no longer what anyone wrote, so it is never
        // uploaded, as after any failed write.
        if (auto row = find_entry_by_fh(*request.file_system, request.fh)) {
            mark_write_failed(*row->entry, kit::io_error_from_errno(EIO, "write answered before it ended"));
        }
    }
}

// Steps shared by both callbacks; false with *status set when the request
// cannot be taken.
bool capture(FileSystem* fs, void* file_context, const void* buffer, std::uint64_t offset,
             std::uint32_t length, std::uint32_t* transferred, Captured& out, NTSTATUS* status) {
    // The count is zero for now; the real one travels in the response's IoStatus.
    if (transferred != nullptr) *transferred = 0;
    pw::OperationContext* operation = FileSystem::get_operation_context();
    if (operation == nullptr || operation->Response == nullptr) {
        *status = pw::STATUS_TRANSACTION_NOT_FOUND;
        return false;
    }
    if (buffer == nullptr) {
        *status = pw::STATUS_INSUFFICIENT_RESOURCES;
        return false;
    }
    DriveContext& drive = context_of(fs);
    out.fs = fs;
    out.file_system = drive.file_system;
    out.read_only = drive.read_only;
    out.fh = file_context_of(file_context).fh;
    // One structure serves both directions, hence the cast; write_body turns the pointer back to
    // const before using it.
    out.buffer = const_cast<void*>(buffer);
    out.offset = offset;
    out.length = length;
    out.hint = operation->Response->Hint;
    return true;
}

}  // namespace

NTSTATUS read(FileSystem* fs, void* file_context, void* buffer, std::uint64_t offset,
              std::uint32_t length, std::uint32_t* transferred) {
    Captured request;
    NTSTATUS status = pw::STATUS_SUCCESS;
    // A request that cannot be captured is answered by the returned status itself: no task starts
    // and no response is sent, so the host never gets two answers.
    if (!capture(fs, file_context, buffer, offset, length, transferred, request, &status)) return status;
    context_of(fs).runtime->spawn(read_task(std::move(request)));
    return pw::STATUS_PENDING;
}

// The FileInfo parameter stays unused because the write is still running when this returns; the
// task puts the information into its response instead.
NTSTATUS write(FileSystem* fs, void* file_context, const void* buffer, std::uint64_t offset,
               std::uint32_t length, bool write_to_end_of_file, bool constrained_io,
               std::uint32_t* transferred, FileInfo*) {
    Captured request;
    NTSTATUS status = pw::STATUS_SUCCESS;
    if (!capture(fs, file_context, buffer, offset, length, transferred, request, &status)) return status;
    request.write_to_end_of_file = write_to_end_of_file;
    // Set after capture, which fills just the fields that reads and writes share, and before the
    // request is moved into the task.
    request.constrained_io = constrained_io;
    context_of(fs).runtime->spawn(write_task(std::move(request)));
    return pw::STATUS_PENDING;
}

}  // namespace cloudapi::drives
