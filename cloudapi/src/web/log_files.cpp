/*
 * Checks the requested name, opens that entry of the log folder and hands the open file to
 * send_file, which writes the response; a refusal in either earlier step is a 404.
 */
#include "web/log_files.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "kit/data_dir.hpp"
#include "web/file_response.hpp"
#include "web/path_guard.hpp"

namespace cloudapi::web {

using kit::Task;
using kit::get_log_dir;

namespace {

constexpr std::string_view kLogContentType = "text/plain; charset=utf-8";

// The open log file, or null when it is not served.
std::shared_ptr<OpenFile> open_log_file(const std::string& name) {
    auto file = open_local_file(get_log_dir(), name, false);
    // The type is asked of the file already opened, so a folder that opens without error is still
    // refused.
    if (!file || (*file)->type() != OpenFile::Type::Regular) {
        return nullptr;
    }
    return std::move(*file);
}

}  // namespace

Task<void> serve_log_file(net::Request& request, net::ResponseWriter& writer,
                          const PathParams& params) {
    std::string name(path_param(params, "log_file_name"));
    // A missing parameter reads as an empty name, which fails here too.
    if (!is_plain_file_name(name)) {
        co_await writer.respond(404);
        co_return;
    }
    auto file = open_log_file(name);
    if (!file) {
        co_await writer.respond(404);
        co_return;
    }
    co_await send_file(request, writer, std::move(file), kLogContentType);
}

}  // namespace cloudapi::web
