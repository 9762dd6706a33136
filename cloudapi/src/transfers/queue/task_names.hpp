// The name rules of the transfer queue: task paths and the extensions that
// are never uploaded.
#pragma once

#include <string>
#include <string_view>

namespace cloudapi::transfers::queue {

// The name shown for "", ".", ".." and names of dots only, which cannot be
// path components.
inline constexpr std::string_view kEmptyTaskName = "[empty]";

// The folder joined by one "/" with the file name. A name that cannot be one
// path component becomes "[empty]" (names of dots only, empty names) or its
// Windows-compatible form (names holding "/" or NUL), so that a name never
// climbs or splits the path; a "\" is part of a name.
std::string join_task_path(std::string_view parent_path, std::string_view name);

// Whether the lower-cased extension of `name` is one of the setting
// `upload_ignored_extensions` (each entry without its leading dots). A name
// without a dot, or whose only dot is its first character, has none.
bool is_ignored_extension(std::string_view name);

}  // namespace cloudapi::transfers::queue
