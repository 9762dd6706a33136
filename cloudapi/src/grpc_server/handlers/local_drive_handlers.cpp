/*
 * Answers questions about the drives and folders of the machine the service runs on, as opposed to
 * the virtual tree. Work that touches the disk goes to the blocking pool, so the coroutine threads
 * are not held up by a slow drive. A folder listing is read in full first and only then streamed
 * in portions, so a read error becomes the status of the call and not a break in the middle of the
 * stream.
 */
#include "grpc_server/handlers/local_drive_handlers.hpp"

#include <cerrno>
#include <functional>

#include <google/protobuf/wrappers.pb.h>

#include "grpc_server/handler_support.hpp"
#include "grpc_server/local_paths_sender.hpp"
#include "drives/local_drives.hpp"
#include "drives/local_listing.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::grpc_server::handlers {

using drives::LocalListFailure;
using drives::LocalListRequest;
using drives::available_drive_letters;
using drives::list_local_paths;
using kit::Task;
using kit::spawn_blocking;

namespace {

// The status of an error met while reading a folder's entries.
StatusCode listing_status(const std::error_code& error) {
    // Only the number is compared, as an errno value, and the category is not looked at. ENOENT,
    // for instance, gives NotFound, while a number without a case, such as ENOSPC, gives Unknown.
    switch (error.value()) {
        case ENOENT: return StatusCode::NotFound;
        case EACCES:
        case EPERM: return StatusCode::PermissionDenied;
        case EEXIST: return StatusCode::AlreadyExists;
        case EINVAL: return StatusCode::InvalidArgument;
        case EILSEQ:
        case EBADMSG: return StatusCode::DataLoss;
        case ETIMEDOUT: return StatusCode::DeadlineExceeded;
        case ECONNABORTED: return StatusCode::Aborted;
        case ECONNREFUSED:
        case ECONNRESET:
        case ENOTCONN:
        case EADDRINUSE:
        case EADDRNOTAVAIL: return StatusCode::Unavailable;
        case EPIPE:
        case EAGAIN:
        case EINTR: return StatusCode::Internal;
        default: return StatusCode::Unknown;
    }
}

// The listing as a job for the blocking pool, made outside the coroutine:
// g++ 12 mishandles lambdas that capture a coroutine's locals when they are
// made inside the co_await expression.
std::function<std::variant<std::vector<std::string>, LocalListFailure, CoreError>()> listing_job(
    LocalListRequest request) {
    // The request is moved into the closure, so the job owns its data and does not depend on the
    // caller's frame while it runs on another thread.
    return [request = std::move(request)] { return list_local_paths(request); };
}

Task<CallResult> available_letters(CallRequest) {
    tavrin::StringList reply;
    auto letters = co_await spawn_blocking(&available_drive_letters);
    for (auto& letter : letters) reply.add_values(std::move(letter));
    co_return reply_with(std::move(reply));
}

// A constant answer; no drive is looked at.
Task<CallResult> has_drive_letters(CallRequest) {
    google::protobuf::BoolValue reply;
    reply.set_value(true);
    co_return reply_with(std::move(reply));
}

Task<StreamCallResult> local_sub_files(CallRequest call) {
    const auto& message = request_of<tavrin::LocalGetSubFilesRequest>(call);
    // Filled by position, so the order here must follow the fields of LocalListRequest; the flags
    // could be swapped without a compile error.
    LocalListRequest request{message.parent_folder(), message.folder_only(),
                             message.include_cloud_drive(), message.include_available_drive()};
    auto job = listing_job(std::move(request));
    auto listed = co_await spawn_blocking(std::move(job));
    // The job returns one of three alternatives. A CoreError is translated by the common mapping,
    // a LocalListFailure by listing_status with the system's own message, and only the list of
    // paths is left for the std::get below.
    if (auto* refused = std::get_if<CoreError>(&listed)) co_return std::unexpected(error_to_status(*refused));
    if (auto* failure = std::get_if<LocalListFailure>(&listed)) {
        co_return std::unexpected(Status{listing_status(failure->error), failure->error.message(), {}});
    }
    // The sender goes to the producer and the reply to the caller; kLocalPathsPerItem is handed
    // over as the size of a portion.
    auto [sender, reply] = make_reply_stream(kLocalPathsPerItem);
    co_await start_producer(send_local_paths(std::get<std::vector<std::string>>(std::move(listed)),
                                             std::move(sender)));
    co_return std::move(reply);
}

}  // namespace

void register_local_drive_handlers(Service& service) {
    service.add_unary("GetAvailableDriveLetters", available_letters);
    service.add_unary("HasDriveLetters", has_drive_letters);
    service.add_server_stream("LocalGetSubFiles", local_sub_files);
}

}  // namespace cloudapi::grpc_server::handlers
