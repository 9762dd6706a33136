// Keeps a log folder from growing without end: when a sink begins a new file
// it deletes its oldest files so that at most `keep` of them remain.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace cloudapi::kit::logging {

// Whether a file name counts as a file of the sink with this name prefix.
// Without a prefix every name ending in "log" counts (so the main log also
// counts the backup log's files); with one the name must also begin with it.
bool counts_as_log_file(std::string_view prefix, std::string_view file_name);

// Deletes the oldest (by creation time, else modification time) regular files
// of `folder` that count for `prefix` until `keep` remain. A file that cannot
// be deleted is reported on standard error and left.
void prune_log_files(const std::filesystem::path& folder, std::string_view prefix,
                     std::size_t keep);

}  // namespace cloudapi::kit::logging
