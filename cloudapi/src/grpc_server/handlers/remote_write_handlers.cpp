#include "grpc_server/handlers/remote_write_handlers.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <google/protobuf/wrappers.pb.h>

#include "kit/logging/logging.hpp"
#include "kit/run_to_end.hpp"
#include "kit/runtime.hpp"
#include "vfs/fs/create.hpp"
#include "vfs/fs/file_handles.hpp"
#include "vfs/fs/write_and_details.hpp"
#include "grpc_server/api_file_handles.hpp"
#include "grpc_server/handler_support.hpp"
#include "vfs/virtual_file_system.hpp"
#include "grpc_server/log_target.hpp"

namespace cloudapi::grpc_server::handlers {

using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::fail;
using kit::main_runtime;
using kit::run_to_end;
using vfs::get_file_system;
using vfs::fs::create_file;
using vfs::fs::kUploadNowCode;
using vfs::fs::write_by_fh;

namespace {


// The open flags and create disposition with which a client's new file is
// made, as the drive makes a file opened for writing.
constexpr std::uint32_t kCreateFlags = 0x102;

// The end no write may pass: file offsets are signed 64-bit numbers on the
// local disk, and the largest unsigned position means "append" below.
constexpr std::uint64_t kLargestFileEnd =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

google::protobuf::UInt64Value uint64_value(std::uint64_t value) {
    google::protobuf::UInt64Value message;
    message.set_value(value);
    return message;
}

// The bytes a request asks to write, refused when its length passes its
// buffer or its end passes the largest file.
Result<std::span<const std::uint8_t>> requested_block(const tavrin::WriteFileRequest& request) {
    const std::string& buffer = request.buffer();
    if (request.length() > buffer.size()) {
        return fail(ErrorKind::InvalidInput,
                    fmt::format("write fh {} error: length {} is larger than the buffer of {} bytes",
                                request.file_handle(), request.length(), buffer.size()));
    }
    if (request.start_pos() > kLargestFileEnd ||
        request.length() > kLargestFileEnd - request.start_pos()) {
        return fail(ErrorKind::InvalidInput,
                    fmt::format("write fh {} error: position {} with length {} is out of range",
                                request.file_handle(), request.start_pos(), request.length()));
    }
    return std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), request.length());
}

// One block written, and the handle closed after it when the request says
// so (the upload then starts without the configured delay).
Task<Result<std::uint64_t>> write_block(const tavrin::WriteFileRequest& request) {
    auto block = requested_block(request);
    if (!block) co_return std::unexpected(block.error());
    const std::uint64_t fh = request.file_handle();
    std::uint64_t written = 0;
    {
        ApiFileHandles::Use use(api_file_handles(), fh);
        auto done = co_await write_by_fh(*get_file_system(), fh, *block, request.start_pos());
        if (!done) co_return std::unexpected(done.error());
        written = *done;
    }
    if (request.close_file()) {
        auto closed = co_await api_file_handles().close(fh, kUploadNowCode);
        if (!closed) co_return std::unexpected(closed.error());
    }
    co_return written;
}

// What a CreateFile call and the task that makes its file tell each other.
// A call given up before its reply went out never learns its handle and so
// cannot close it: the handle is closed for it, at once, so that it holds
// neither a descriptor nor a slot of its owner's cap until the idle time.
// Given up while the file is made: the task closes it; after, the reply's
// undelivered step does.
struct PendingHandle {
    std::mutex lock;
    bool caller_gone = false;
    bool delivered = false;
    std::optional<std::uint64_t> fh;
};

Task<void> close_abandoned(std::uint64_t fh) {
    auto closed = co_await api_file_handles().close(fh, 0);
    if (!closed) TV_WARN(kTarget, "close api file handle {} error: {}", fh, closed.error().diagnostic());
}

// Makes the file and registers its handle on `owner`'s reservation, which
// it gives back when the file cannot be made. Runs to its end even when its
// call is given up.
Task<Result<std::uint64_t>> create_registered(std::string path, std::string owner,
                                              std::shared_ptr<PendingHandle> pending) {
    auto created = co_await create_file(*get_file_system(), grpc_client_process(), path, kCreateFlags);
    if (!created) {
        api_file_handles().unreserve(owner);
        co_return fail(std::move(created.error()));
    }
    const std::uint64_t fh = created->first;
    api_file_handles().opened(fh, owner);
    bool gone = false;
    {
        std::lock_guard guard(pending->lock);
        gone = pending->caller_gone;
        if (!gone) pending->fh = fh;
    }
    if (gone) co_await close_abandoned(fh);
    co_return fh;
}

// Lives in the call's frame: its end before the reply was handed on means
// the call was given up.
struct AbandonWatch {
    std::shared_ptr<PendingHandle> pending;
    ~AbandonWatch() {
        std::optional<std::uint64_t> fh;
        {
            std::lock_guard guard(pending->lock);
            if (pending->delivered) return;
            pending->caller_gone = true;
            fh = pending->fh;
        }
        if (fh) main_runtime().spawn(close_abandoned(*fh));
    }
};

Task<CallResult> create_file_handler(CallRequest call) {
    const auto& request = request_of<tavrin::CreateFileRequest>(call);
    // The name is checked before it is joined: a separator or a dot name
    // would make the file elsewhere than in the folder asked for.
    if (auto checked = check_new_name(request.file_name()); !checked) {
        co_return failed(checked.error());
    }
    if (auto checked = check_request_path(request.parent_path()); !checked) {
        co_return failed(checked.error());
    }
    std::string owner = api_file_owner(call.metadata.get("authorization").value_or(""));
    if (!api_file_handles().reserve(owner)) {
        Status exhausted{StatusCode::ResourceExhausted, "too many open file handles", {}};
        co_return std::unexpected(std::move(exhausted));
    }
    auto pending = std::make_shared<PendingHandle>();
    AbandonWatch watch{pending};
    auto created = co_await run_to_end(create_registered(
        join_paths(request.parent_path(), request.file_name()), std::move(owner), pending));
    if (!created) co_return failed(created.error());
    {
        std::lock_guard guard(pending->lock);
        pending->delivered = true;
    }
    CallResult reply = reply_with(uint64_value(*created));
    reply->undelivered = [fh = *created] { main_runtime().spawn(close_abandoned(fh)); };
    co_return reply;
}

Task<CallResult> close_file_handler(CallRequest call) {
    const auto& request = request_of<tavrin::CloseFileRequest>(call);
    auto closed = co_await api_file_handles().close(request.file_handle(), 0);
    if (!closed) co_return failed(closed.error());
    co_return reply_with(operation_succeeded());
}

Task<CallResult> write_to_file(CallRequest call) {
    auto written = co_await write_block(request_of<tavrin::WriteFileRequest>(call));
    if (!written) co_return failed(written.error());
    co_return reply_with(uint64_value(*written));
}

// Each message names its own handle; a message that closes its handle ends
// the call, and what follows it is never read.
Task<CallResult> write_to_file_stream(StreamCall call) {
    std::uint64_t total = 0;
    for (;;) {
        auto next = co_await call.messages.next();
        if (auto* status = std::get_if<Status>(&next)) co_return std::unexpected(std::move(*status));
        if (std::holds_alternative<EndOfMessages>(next)) break;
        MessagePtr message = std::move(std::get<MessagePtr>(next));
        const auto& request = static_cast<const tavrin::WriteFileRequest&>(*message);
        auto written = co_await write_block(request);
        if (!written) co_return failed(written.error());
        total += *written;
        if (request.close_file()) break;
    }
    co_return reply_with(uint64_value(total));
}

}  // namespace

void register_remote_write_handlers(Service& service) {
    service.add_unary("CreateFile", create_file_handler);
    service.add_unary("CloseFile", close_file_handler);
    service.add_unary("WriteToFile", write_to_file);
    service.add_client_stream("WriteToFileStream", write_to_file_stream);
}

}  // namespace cloudapi::grpc_server::handlers
