/*
 * Gives the API's file handlers their common steps: joining and checking the paths a client sends,
 * looking up the entry, and building the answer. The checks read only the text and touch no
 * storage, and neither join_paths nor find_entry calls them, so a handler has to run them itself
 * before it uses a client's name or path.
 */
#include "grpc_server/handler_support.hpp"

#include "vfs/fs_listing.hpp"
#include "transfers/queue/transfer_queue.hpp"
#include "kit/text_forms.hpp"
#include "kit/vpath.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::grpc_server {

using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VPath;
using kit::VoidResult;
using kit::debug_quoted;
using kit::fail;
using kit::is_safe_path_component;
using transfers::queue::transfer_queue;
using vfs::find_by_path_default;
using vfs::get_file_system;
using vfs::entry::EntryPtr;
using vfs::fs::ProcessInfo;
using vfs::fs::new_process_info;

namespace {

bool is_separator(char c) { return c == '/'; }

// "X:" at the start of a path.
std::string_view drive_prefix(std::string_view path) {
    // Only a single ASCII letter before the colon counts: "C:/data" gives "C:", while "ab:" and
    // "1:" give an empty view.
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
        return path.substr(0, 2);
    }
    return {};
}

}  // namespace

ProcessInfo grpc_client_process() { return new_process_info(std::string(kGrpcClientLabel)); }

std::string join_paths(std::string_view base, std::string_view tail) {
    // An absolute tail drops all of the base but its drive: "C:/data" with "/x" gives "C:/x", and
    // "/a" with "/x" gives "/x".
    if (!tail.empty() && is_separator(tail.front())) {
        return std::string(drive_prefix(base)) + std::string(tail);
    }
    if (base.empty()) return std::string(tail);
    std::string joined(base);
    // An empty tail still gets the separator, so "/a" joined with "" gives "/a/".
    if (!is_separator(base.back())) joined += '/';
    joined += tail;
    return joined;
}

std::string slash_path(std::string_view path) { return VPath(path).str(); }

VoidResult check_new_name(std::string_view name) {
    if (!is_safe_path_component(name)) {
        return fail(ErrorKind::InvalidInput, "invalid file name: " + debug_quoted(name));
    }
    return {};
}

VoidResult check_request_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) {
        return fail(ErrorKind::InvalidInput, "invalid path: " + debug_quoted(path));
    }
    std::size_t start = 0;
    // Compares whole components, so "/a/../b" is refused but "/a..b" passes, as do empty
    // components from doubled slashes. After the last component start becomes size + 1, which ends
    // the loop.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view component = path.substr(start, end - start);
        if (component == "." || component == "..") {
            return fail(ErrorKind::InvalidInput, "invalid path: " + debug_quoted(path));
        }
        start = end + 1;
    }
    return {};
}

// Takes the path by value so that the coroutine owns it while suspended.
Task<Result<EntryPtr>> find_entry(std::string path) {
    co_return co_await find_by_path_default(*get_file_system(), std::move(path));
}

tavrin::FileOperationResult operation_succeeded(std::vector<std::string> result_paths) {
    tavrin::FileOperationResult result;
    result.set_success(true);
    for (auto& path : result_paths) result.add_result_file_paths(std::move(path));
    return result;
}

std::size_t upload_task_count() { return transfer_queue().get_task_count(); }

}  // namespace cloudapi::grpc_server
