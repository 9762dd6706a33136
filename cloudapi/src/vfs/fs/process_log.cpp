/*
 * Names the process behind an operation, writes the operation's log line and matches executable
 * paths against a black list. The log line takes its executable path from the cache in the file
 * system object, which is filled on first use under that cache's lock. Matching is separate: it
 * works on whatever path and list the caller passes in.
 */
#include "vfs/fs/process_log.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <vector>

#include "kit/logging/logging.hpp"
#include "platform/process_identity.hpp"
#include "settings/system_settings.hpp"
#include "kit/text_forms.hpp"
#include "kit/utf8.hpp"
#include "vfs/virtual_file_system.hpp"
#include "vfs/fs/log_target.hpp"

namespace cloudapi::vfs::fs {

using kit::debug_quoted;
using kit::utf8_lossy;
using settings::get_system_settings;

std::string get_process_name(VirtualFileSystem& fs, const ProcessInfo& process) {
    // An unreadable start time counts as 0, so all such lookups of pid 1234 share the key (1234,
    // 0).
    const ProcessKey key{process.pid, platform::process_start_time(process.pid).value_or(0)};
    auto& cache = fs.process_name_cache;
    // Held through the lookup and the put, so concurrent callers don't resolve one process twice.
    // A path that can't be read is cached as "" too.
    std::lock_guard lock(cache.lock);
    if (const std::string* known = cache.entries.get(key)) return *known;
    std::string name = utf8_lossy(platform::process_executable_path(process.pid).value_or(""));
    cache.entries.put(key, name);
    return name;
}

void log_operation_by_process(VirtualFileSystem& fs, std::string_view operation,
                              const ProcessInfo& process, const std::vector<std::string>& paths,
                              std::optional<std::string_view> target, bool is_debug) {
    const std::string name = get_process_name(fs, process);
    std::string text = std::string(operation) + " of [";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) text += ", ";
        text += debug_quoted(paths[i]);
    }
    text += "]";
    if (target) text += " to " + debug_quoted(*target);
    const std::string line = text + " by process " + display_text(process) + "(" + name + ")";
    if (is_debug) {
        TV_DEBUG(kLogTarget, "{}", line);
    } else {
        TV_INFO(kLogTarget, "{}", line);
    }
}

std::vector<std::string> get_process_black_list() {
    return get_system_settings().process_black_list;
}

namespace {

// The components of a program's path or of a black list item, which users
// may write in Windows form: "/" and "\" both separate, empty and "."
// components are dropped.
std::vector<std::string_view> program_path_parts(std::string_view path) {
    // The parts are views into the caller's text and must not outlive it.
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const std::size_t end = path.find_first_of("/\\");
        const std::string_view part = path.substr(0, end);
        if (!part.empty() && part != ".") parts.push_back(part);
        // Needed for the loop to end: npos + 1 wraps to 0, and removing nothing would repeat the
        // last part forever.
        if (end == std::string_view::npos) break;
        path.remove_prefix(end + 1);
    }
    return parts;
}

}  // namespace

std::optional<std::string> matching_black_list_item(std::string_view exe_path,
                                                    const std::vector<std::string>& black_list) {
    const auto exe_parts = program_path_parts(exe_path);
    for (const auto& item : black_list) {
        const auto item_parts = program_path_parts(item);
        // Also keeps the backward comparison from running past the start of exe_parts.
        if (item_parts.size() > exe_parts.size()) continue;
        // Compared from the last component back: "bin/tool" matches "/usr/bin/tool", "ool" does
        // not.
        if (std::equal(item_parts.rbegin(), item_parts.rend(), exe_parts.rbegin())) return item;
    }
    return std::nullopt;
}

}  // namespace cloudapi::vfs::fs
