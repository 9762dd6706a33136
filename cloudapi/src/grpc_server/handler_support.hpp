// What the file handlers of the API share: the identity their file
// operations run under, the path join of their requests, the checks of the
// names and paths a client sends, and the forms of their answers.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"
#include "vfs/fs/process_info.hpp"
#include "grpc_server/error_status.hpp"
#include "grpc_server/service.hpp"
#include "tavrin.pb.h"
#include "kit/task.hpp"

namespace cloudapi::grpc_server {

using kit::CoreError;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using vfs::entry::EntryPtr;
using vfs::fs::ProcessInfo;

// The label under which API clients' file operations are logged.
inline constexpr std::string_view kGrpcClientLabel = "GRPC Client";

// The program's own process with the label "GRPC Client".
ProcessInfo grpc_client_process();

// A tail that begins with "/" takes the place of the base (a drive prefix
// "X:" of the base stays in front); an empty base gives the tail; otherwise
// the tail follows the base after "/" unless the base already ends in "/"
// (paths in replies, events and webhooks are "/"-separated). A "\" is part
// of a name, as on the drive and "/dav": the API reaches a local file
// `back\slash` by that name.
std::string join_paths(std::string_view base, std::string_view tail);

// The path with "/" as its only separator: "/" and the components.
std::string slash_path(std::string_view path);

// A name a client gives for one entry (a new name, a folder name): refused
// with InvalidInput "invalid file name: <quoted>" when it is empty, "." or
// "..", or holds "/", "\" or NUL, so that it can never reach another folder.
VoidResult check_new_name(std::string_view name);

// A path a client names: refused with InvalidInput "invalid path: <quoted>"
// when a component is "." or ".." or it holds NUL: no entry bears such a
// name, and a path that seems to climb must not reach a storage.
VoidResult check_request_path(std::string_view path);

// The entry at a path of the virtual tree (the process-wide file system,
// the cached listings as they are).
Task<Result<EntryPtr>> find_entry(std::string path);

// The request message of a call, as the method's request type.
template <class Request>
const Request& request_of(const CallRequest& call) {
    return static_cast<const Request&>(*call.message);
}

// A successful reply carrying `message`.
template <class Reply>
CallResult reply_with(Reply message) {
    return CallReply{{}, std::make_unique<Reply>(std::move(message))};
}

// A failed call: the error's status.
inline std::unexpected<Status> failed(CoreError error) {
    return std::unexpected(error_to_status(std::move(error)));
}

// success true, no error text, the given paths.
tavrin::FileOperationResult operation_succeeded(std::vector<std::string> result_paths = {});

// The number of tasks in the upload queue.
std::size_t upload_task_count();

}  // namespace cloudapi::grpc_server
