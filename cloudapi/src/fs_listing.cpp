#include "fs_listing.hpp"

#include <utility>

#include "api/api.hpp"
#include "cloud_api_registry.hpp"
#include "util/vpath.hpp"

namespace cloudapi {

namespace {

// The storage's listing of one folder, each child given the folder as parent.
Task<Result<std::vector<EntryPtr>>> list_folder(const Entry& folder) {
    const auto storage = folder.get_api();
    auto children = co_await storage->get_subfiles(folder);
    if (children) {
        for (const auto& child : *children) child->set_parent(folder);
    }
    co_return children;
}

}  // namespace

EntryPtr file_system_root() {
    static const EntryPtr root = [] {
        auto entry = std::make_shared<Entry>(Entry::new_root());
        // The root storage remembers the root first, before any account folder.
        (void)get_base_fs_api()->on_entry_created(entry);
        return entry;
    }();
    return root;
}

Task<Result<std::vector<EntryPtr>>> fs_get_subfiles(std::string path, bool force_refresh,
                                                     bool check_expiry, bool event_flag) {
    const VPath target(path);
    EntryPtr folder = file_system_root();
    for (const auto& part : target.components()) {
        auto children = co_await list_folder(*folder);
        if (!children) co_return children;
        EntryPtr next;
        for (const auto& child : *children) {
            if (child->get_name() == part) {
                next = child;
                break;
            }
        }
        if (!next) {
            co_return fail(ErrorKind::NotFound,
                           "find by path: " + path + " not found under " + folder->get_path());
        }
        folder = std::move(next);
    }
    co_return co_await list_folder(*folder);
}

}  // namespace cloudapi
