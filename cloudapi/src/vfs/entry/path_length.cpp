/*
 * Joins the folder's path and the name and measures the result in bytes; a path of exactly
 * kMaxPathBytes still passes.
 */
#include "vfs/entry/path_length.hpp"

#include <string>

#include "kit/text_forms.hpp"
#include "vfs/provider/api.hpp"

namespace cloudapi::vfs::entry {

using kit::ErrorKind;
using kit::VoidResult;
using kit::debug_quoted;
using kit::fail;

VoidResult check_path_length(const Entry& folder, std::string_view name) {
    std::string path = folder.get_api()->is_local() ? folder.get_id() : folder.get_path();
    // The root's path already ends in a slash: "/" and "a" give "/a".
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    if (path.size() <= kMaxPathBytes) return {};
    return fail(ErrorKind::PathTooLong,
                debug_quoted(path) + " is longer than " + std::to_string(kMaxPathBytes) + " bytes");
}

}  // namespace cloudapi::vfs::entry
