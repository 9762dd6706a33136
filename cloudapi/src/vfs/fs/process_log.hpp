// Which process asked: the executable path of a process (cached), the
// per-operation log line, and the process black list applied to opens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vfs/fs/process_info.hpp"

namespace cloudapi::vfs {
class VirtualFileSystem;
}  // namespace cloudapi::vfs

namespace cloudapi::vfs::fs {

// The executable path of the process, or "" when it cannot be read. Served
// from the file system's 32-entry cache keyed by (pid, start time), so that
// a reused id is looked up afresh.
std::string get_process_name(VirtualFileSystem& fs, const ProcessInfo& process);

// One line, target cloudapi::fs: "<op> of [<quoted path>, ...][ to <quoted
// target>] by process <display form>(<exe>)", at DEBUG when is_debug, else
// INFO. The process is looked up even when the line is filtered out.
void log_operation_by_process(VirtualFileSystem& fs, std::string_view operation,
                              const ProcessInfo& process, const std::vector<std::string>& paths,
                              std::optional<std::string_view> target, bool is_debug);

// A copy of the process_black_list setting.
std::vector<std::string> get_process_black_list();

// The first black-list item that the executable path ends with, compared by
// whole path components (case-sensitive). An empty item matches any path.
std::optional<std::string> matching_black_list_item(std::string_view exe_path,
                                                    const std::vector<std::string>& black_list);

}  // namespace cloudapi::vfs::fs
