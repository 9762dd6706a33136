// ListLogFiles: the files of the log folder with their sizes and last-write
// times, newest first, so that a client can pick one to fetch through the
// web server's log route.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/core_error.hpp"
#include "grpc_server/service.hpp"

namespace cloudapi::grpc_server::handlers {

using kit::Result;

void register_log_list_handler(Service& service);

struct LogFileRow {
    std::string name;
    std::int64_t modified_seconds = 0;  // since 1970-01-01 UTC
    std::int32_t modified_nanos = 0;
    std::uint64_t size = 0;
};

// The non-empty files directly in `folder` (no sub-folders, no symbolic
// links), newest first. Io when the folder or an entry cannot be read: no
// partial list. Blocking: run it on the blocking pool.
Result<std::vector<LogFileRow>> list_log_files(const std::filesystem::path& folder);

}  // namespace cloudapi::grpc_server::handlers
