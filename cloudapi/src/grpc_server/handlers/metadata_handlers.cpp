#include "grpc_server/handlers/metadata_handlers.hpp"

#include <utility>
#include <variant>

#include "vfs/exif/metadata.hpp"
#include "grpc_server/exif_message.hpp"
#include "grpc_server/handler_support.hpp"

namespace cloudapi::grpc_server::handlers {

using kit::CoreError;
using kit::Task;

namespace {

// Read errors answer as every storage error does; data the reader cannot
// make out answers 13 with the reader's own text.
Task<CallResult> get_meta_data(CallRequest call) {
    auto entry = co_await find_entry(request_of<tavrin::FileRequest>(call).path());
    if (!entry) co_return failed(entry.error());
    auto fields = co_await vfs::exif::read_entry_exif(std::move(*entry));
    if (!fields) {
        if (auto* error = std::get_if<CoreError>(&fields.error())) co_return failed(std::move(*error));
        co_return std::unexpected(Status{
            StatusCode::Internal, std::move(std::get<vfs::exif::ReaderFailure>(fields.error()).text), {}});
    }
    co_return reply_with(exif_metadata_message(*fields));
}

}  // namespace

void register_metadata_handlers(Service& service) {
    service.add_unary("GetMetaData", get_meta_data);
}

}  // namespace cloudapi::grpc_server::handlers
