// The plain-name record of encrypted folders: a locked folder shows only its
// stored name, and nothing in that salted name tells which plain name it
// has. The record kept beside its password says so, for the folders this
// device made or unlocked, so that nothing else takes the name while the
// folder is locked and an unlock may name the folder as the user knows it.
#include "cache/file_properties.hpp"

#include <utility>

namespace cloudapi::cache {

Task<void> FileProperties::set_plain_name(const VPath& stored_path, std::string plain_name) {
    const bool stored = change_and_store(stored_path, [&](FileProperty& record) {
        if (record.plain_name == plain_name) return false;
        record.plain_name = std::move(plain_name);
        return true;
    });
    if (stored) co_await save();
}

Task<void> FileProperties::rename_plain_name(const VPath& stored_path, std::string plain_name) {
    {
        std::shared_lock lock(tree_mutex_);
        const Node* node = &root_;
        for (const auto& part : stored_path.components()) {
            auto it = node->children.find(part);
            if (it == node->children.end()) co_return;
            node = it->second.get();
        }
        if (node == &root_ || !node->record || !node->record->plain_name) co_return;
    }
    co_await set_plain_name(stored_path, std::move(plain_name));
}

std::vector<std::string> FileProperties::stored_names_of(const VPath& parent,
                                                         std::string_view plain_name) const {
    std::shared_lock lock(tree_mutex_);
    const Node* node = &root_;
    for (const auto& part : parent.components()) {
        auto it = node->children.find(part);
        if (it == node->children.end()) return {};
        node = it->second.get();
    }
    std::vector<std::string> names;
    for (const auto& [name, child] : node->children) {
        if (child->record && child->record->plain_name == plain_name) names.push_back(name);
    }
    return names;
}

bool FileProperties::holds_names_below(const VPath& folder) const {
    std::shared_lock lock(tree_mutex_);
    const Node* node = &root_;
    for (const auto& part : folder.components()) {
        auto it = node->children.find(part);
        if (it == node->children.end()) return false;
        node = it->second.get();
    }
    for (const auto& [name, child] : node->children) {
        if (child->record && (child->record->password || child->record->plain_name)) return true;
    }
    return false;
}

}  // namespace cloudapi::cache
