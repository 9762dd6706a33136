/*
 * Lists the file's folder again from the storage and looks the file up by name among the children
 * that come back, not through the entry passed in.
 */
#include "vfs/entry/storage_refresh.hpp"

#include <algorithm>

#include "cache/dir_cache/dir_cache.hpp"
#include "kit/logging/logging.hpp"
#include "kit/vpath.hpp"
#include "vfs/entry/log_target.hpp"

namespace cloudapi::vfs::entry {

using cache::dir_cache::dir_cache;
using kit::VPath;

Task<Result<bool>> refresh_from_storage(const Entry& entry) {
    const auto parent = entry.get_parent();
    if (!parent) co_return false;
    // Taken before the listing, whose merge may change or drop the entry.
    const std::string name = entry.get_name();
    TV_INFO(kLogTarget, "{} answered for other content than listed, listing {} again", entry.get_path(),
            parent->get_path());
    (void)co_await dir_cache().expire_item(VPath(parent->get_path()));
    auto children = co_await parent->fetch_children_by_path(true, false, true);
    if (!children) co_return std::unexpected(std::move(children.error()));
    // A folder that now holds the name does not count.
    co_return std::any_of(children->begin(), children->end(),
                          [&](const EntryPtr& child) { return child->is_file() && child->get_name() == name; });
}

}  // namespace cloudapi::vfs::entry
