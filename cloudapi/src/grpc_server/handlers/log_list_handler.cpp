/*
 * Reads the log folder on the blocking pool and turns the rows into the reply message. Reading and
 * sorting are in list_log_files, which knows nothing of the message, so it can be called on any
 * folder.
 */
#include "grpc_server/handlers/log_list_handler.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <tuple>

#include <sys/stat.h>

#include <google/protobuf/empty.pb.h>

#include "kit/data_dir.hpp"
#include "grpc_server/handler_support.hpp"
#include "tavrin.pb.h"
#include "kit/runtime.hpp"
#include "kit/utf8.hpp"

namespace cloudapi::grpc_server::handlers {

using kit::Result;
using kit::Task;
using kit::fail;
using kit::get_log_dir;
using kit::io_error;
using kit::io_error_from_errno;
using kit::spawn_blocking;
using kit::utf8_lossy;

namespace fs = std::filesystem;

Result<std::vector<LogFileRow>> list_log_files(const fs::path& folder) {
    std::vector<LogFileRow> rows;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        return fail(io_error(ec, folder.string()));
    }
    // When increment fails it sets ec and makes the iterator equal to end, so the loop stops just
    // as it does after the last entry; the check after the loop tells the two apart.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        struct stat info {};
        // With lstat a link is reported as itself; stat would follow it, and the S_ISLNK test
        // below could not match.
        if (::lstat(it->path().c_str(), &info) != 0) {
            return fail(io_error_from_errno(errno, it->path().string()));
        }
        if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode) || info.st_size == 0) {
            continue;
        }
        rows.push_back(LogFileRow{it->path().filename().string(), info.st_mtim.tv_sec,
                                  static_cast<std::int32_t>(info.st_mtim.tv_nsec),
                                  static_cast<std::uint64_t>(info.st_size)});
    }
    if (ec) {
        return fail(io_error(ec, folder.string()));
    }
    // Seconds are compared first and nanoseconds settle ties: 100 s and 5 ns comes before 100 s
    // and 2 ns, and both before 99 s.
    std::sort(rows.begin(), rows.end(), [](const LogFileRow& a, const LogFileRow& b) {
        return std::tie(a.modified_seconds, a.modified_nanos) >
               std::tie(b.modified_seconds, b.modified_nanos);
    });
    return rows;
}

namespace {

Task<CallResult> list_log_files_handler(CallRequest) {
    auto rows = co_await spawn_blocking([] { return list_log_files(get_log_dir()); });
    if (!rows) {
        co_return failed(std::move(rows.error()));
    }
    tavrin::LogFilesResult result;
    for (const auto& row : *rows) {
        auto* file = result.add_log_files();
        // Protobuf string fields must hold valid UTF-8, while a file name on Linux may be any
        // bytes.
        file->set_url(utf8_lossy(row.name));
        file->mutable_modified_time()->set_seconds(row.modified_seconds);
        file->mutable_modified_time()->set_nanos(row.modified_nanos);
        file->set_file_size(row.size);
    }
    co_return reply_with(std::move(result));
}

}  // namespace

void register_log_list_handler(Service& service) {
    service.add_unary("ListLogFiles", list_log_files_handler);
}

}  // namespace cloudapi::grpc_server::handlers
