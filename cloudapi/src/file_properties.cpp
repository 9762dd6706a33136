/*
 * Keeps the property records in one map keyed by path, and runs each operation as a whole under
 * the lock of the cell around it. Look-ups hand out copies, so results stay valid after the lock
 * is released. Inheritance is worked out at look-up time and not stored, so changing a folder's
 * record takes effect below it at once.
 */
#include "file_properties.hpp"

#include <utility>
#include <vector>

#include "path_index.hpp"

namespace cloudapi {

void FilePropertiesStore::set(const VPath& path, FileProperty property) {
    records_.with_write([&](std::map<VPath, FileProperty>& records) {
        if (property.empty()) {
            records.erase(path);
        } else {
            records.insert_or_assign(path, std::move(property));
        }
    });
}

std::optional<FileProperty> FilePropertiesStore::get_effective(const VPath& path,
                                                               bool inherit) const {
    return records_.with_read(
        [&](const std::map<VPath, FileProperty>& records) -> std::optional<FileProperty> {
            if (!inherit) {
                const auto it = records.find(path);
                if (it == records.end()) return std::nullopt;
                return it->second;
            }
            std::optional<FileProperty> found;
            VPath walk;
            // Each hit overwrites the one before, so the deepest wins. With records at "/a" and
            // "/a/b", the path "/a/b/c" gets the one of "/a/b".
            const auto consider = [&](const VPath& p) {
                const auto it = records.find(p);
                if (it != records.end() && !it->second.empty()) found = it->second;
            };
            consider(walk);
            for (const auto& part : path.components()) {
                walk = walk.join(part);
                consider(walk);
            }
            return found;
        });
}

void FilePropertiesStore::move(const VPath& from, const VPath& to) {
    if (from == to) return;
    records_.with_write([&](std::map<VPath, FileProperty>& records) {
        // Records are collected first and inserted after the scan. Moving "/a" to "/a/x" would
        // otherwise insert keys that still start with "/a", and the loop could move them again.
        std::vector<std::pair<VPath, FileProperty>> moved;
        for (auto it = records.begin(); it != records.end();) {
            if (it->first.starts_with(from)) {
                moved.emplace_back(rebase_path(it->first, from, to), std::move(it->second));
                it = records.erase(it);
            } else {
                ++it;
            }
        }
        // A moved record replaces one already at its new path; other records under the target
        // stay.
        for (auto& [path, property] : moved) records.insert_or_assign(std::move(path), std::move(property));
    });
}

FilePropertiesStore& file_properties() {
    static FilePropertiesStore store;
    return store;
}

std::optional<std::string> get_effective_property_text(const FilePropertiesStore& store,
                                                       std::string_view path) {
    // Inheritance is off here, so a text set on a parent folder is not returned.
    const auto property = store.get_effective(VPath(path), false);
    if (!property) return std::nullopt;
    return property->text;
}

}  // namespace cloudapi
