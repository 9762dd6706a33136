#include "jobs/move_leftovers.hpp"

#include <set>

#include "kit/vpath.hpp"

namespace cloudapi {

std::vector<std::string> removable_sources(const std::string& source,
                                           const std::vector<std::string>& walked,
                                           const std::vector<std::string>& kept) {
    if (kept.empty()) return {source};
    const VPath top(source);
    std::set<VPath> kept_items;
    // Every kept item and each folder above it up to the source.
    std::set<VPath> held;
    for (const std::string& path : kept) {
        VPath item(path);
        if (!item.starts_with(top)) return {};
        kept_items.insert(item);
        while (item != top) {
            if (!held.insert(item).second) break;
            item = item.parent();
        }
    }
    held.insert(top);
    // Whatever lies below a kept folder stays with it.
    const auto below_kept = [&](VPath item) {
        while (item != top) {
            item = item.parent();
            if (kept_items.contains(item)) return true;
        }
        return false;
    };
    std::vector<std::string> removable;
    for (const std::string& path : walked) {
        const VPath item(path);
        if (item == top || !item.starts_with(top) || held.contains(item)) continue;
        if (held.contains(item.parent()) && !below_kept(item)) removable.push_back(path);
    }
    return removable;
}

}  // namespace cloudapi
