/*
 * Builds the path under which a queued task is known, and tells which file names the upload
 * settings exclude. Both are plain functions that keep no state; the exclusion test takes the
 * current settings anew for each name that has an extension.
 */
#include "transfers/queue/task_names.hpp"

#include <algorithm>
#include <cctype>

#include "vfs/entry/names.hpp"
#include "settings/system_settings.hpp"

namespace cloudapi::transfers::queue {

using settings::SystemSettings;
using settings::get_system_settings;
using vfs::entry::name_extension;
using vfs::entry::to_windows_compatible_name;

std::string join_task_path(std::string_view parent_path, std::string_view name) {
    std::string component;
    // all_of is true for an empty range, so an empty name takes this branch too.
    if (std::all_of(name.begin(), name.end(), [](char c) { return c == '.'; })) {
        component = kEmptyTaskName;
    } else if (name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
        component = to_windows_compatible_name(name);
        if (component.empty()) component = kEmptyTaskName;
    } else {
        component = name;
    }
    std::string path(parent_path);
    // A parent of "/a" or "/a/" gives "/a/name"; an empty parent gives "/name".
    if (path.empty() || path.back() != '/') path += '/';
    path += component;
    return path;
}

bool is_ignored_extension(std::string_view name) {
    const auto extension = name_extension(name);
    if (!extension) return false;
    std::string lowered(*extension);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const SystemSettings settings = get_system_settings();
    for (const std::string& item : settings.upload_ignored_extensions) {
        // ".tmp" and "tmp" both become "tmp"; an item of dots only, or an empty one, becomes the
        // empty string.
        const auto start = item.find_first_not_of('.');
        const std::string_view stripped =
            start == std::string::npos ? std::string_view() : std::string_view(item).substr(start);
        if (stripped == lowered) return true;
    }
    return false;
}

}  // namespace cloudapi::transfers::queue
