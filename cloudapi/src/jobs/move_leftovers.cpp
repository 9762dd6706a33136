/*
 * Plans what a move may delete of its source, without touching the storage: walked items inside
 * the source and not covered by a kept path are split into files and folders. A folder above a
 * kept item is still listed, so the caller must find it empty before deleting it.
 */
#include "jobs/move_leftovers.hpp"

#include <algorithm>
#include <set>

#include "kit/vpath.hpp"

namespace cloudapi::jobs {

using kit::VPath;

MovedSourceRemoval moved_source_removal(const std::string& source, bool source_is_dir,
                                        const std::vector<WalkedItem>& walked,
                                        const std::vector<std::string>& kept) {
    const VPath top(source);
    std::set<VPath> kept_items;
    for (const std::string& path : kept) {
        VPath item(path);
        if (!item.starts_with(top)) return {};
        kept_items.insert(std::move(item));
    }
    // A kept item, or one below a kept folder.
    const auto is_kept = [&](VPath item) {
        for (;;) {
            if (kept_items.contains(item)) return true;
            if (item == top || item.components().empty()) return false;
            item = item.parent();
        }
    };
    MovedSourceRemoval removal;
    std::vector<VPath> folders;
    for (const WalkedItem& item : walked) {
        const VPath path(item.path);
        if (!path.starts_with(top) || is_kept(path)) continue;
        if (item.is_dir) {
            if (path != top) folders.push_back(path);
        } else {
            removal.files.push_back(item);
        }
    }
    // More components means deeper: /s/a/b (3) comes before /s/a (2), so a parent is reached after
    // its subfolders.
    std::stable_sort(folders.begin(), folders.end(), [](const VPath& a, const VPath& b) {
        return a.components().size() > b.components().size();
    });
    for (const VPath& folder : folders) removal.folders.push_back(folder.str());
    // Added after the sort and skipped in the loop above, so the source folder comes last and only
    // once.
    if (source_is_dir && !kept_items.contains(top)) removal.folders.push_back(top.str());
    return removal;
}

}  // namespace cloudapi::jobs
