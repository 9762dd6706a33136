// The kept-time record: a storage that keeps no modification time a client
// sets (a WebDAV server stamps each file with the time it was stored) would
// show every file as new to a program that compares times, such as
// rsync -a. The time given is kept here with the storage's own time and
// size of the file; while the storage lists those, its listing shows the
// kept time, and once they change (someone changed the file there) the
// record is dropped.
#include <utility>
#include <vector>

#include "cache/file_properties.hpp"

namespace cloudapi::cache {

namespace {

const FileProperty* record_at(const auto& root, const VPath& path) {
    const auto* node = &root;
    for (const auto& part : path.components()) {
        auto it = node->children.find(part);
        if (it == node->children.end()) return nullptr;
        node = it->second.get();
    }
    return node == &root || !node->record ? nullptr : &*node->record;
}

}  // namespace

std::optional<KeptTime> FileProperties::kept_time(const VPath& stored_path) const {
    std::shared_lock lock(tree_mutex_);
    const FileProperty* record = record_at(root_, stored_path);
    return record ? record->kept_time : std::nullopt;
}

Task<void> FileProperties::set_kept_time(const VPath& stored_path, KeptTime kept) {
    const bool stored = change_and_store(stored_path, [&](FileProperty& record) {
        if (record.kept_time == kept) return false;
        record.kept_time = kept;
        return true;
    });
    if (stored) co_await save();
}

Task<void> FileProperties::drop_kept_time(const VPath& stored_path) {
    {
        std::lock_guard store_lock(store_mutex_);
        std::optional<FileProperty> left;
        {
            std::unique_lock tree_lock(tree_mutex_);
            if (!record_at(root_, stored_path) || !record_at(root_, stored_path)->kept_time) co_return;
            auto& record = node_for(stored_path).record;
            record->kept_time.reset();
            if (*record == FileProperty{}) {
                record.reset();
            } else {
                left = *record;
            }
        }
        if (left) {
            store_file_property(stored_path, *left);
        } else {
            store_.remove(stored_path.str());
        }
    }
    co_await save();
}

Task<void> FileProperties::move_kept_times(const VPath& from, const VPath& to) {
    std::vector<std::pair<std::string, KeptTime>> moved;
    {
        std::shared_lock lock(tree_mutex_);
        const Node* node = &root_;
        for (const auto& part : from.components()) {
            auto it = node->children.find(part);
            if (it == node->children.end()) {
                node = nullptr;
                break;
            }
            node = it->second.get();
        }
        // The records of the subtree, by their path below `from`.
        const auto collect = [&](const auto& self, const Node& at, const std::string& below) -> void {
            if (at.record && at.record->kept_time) moved.emplace_back(below, *at.record->kept_time);
            for (const auto& [name, child] : at.children) self(self, *child, below + "/" + name);
        };
        if (node && node != &root_) collect(collect, *node, "");
    }
    co_await drop_kept_time(to);
    for (const auto& [below, kept] : moved) {
        const VPath old_path(from.str() + below);
        co_await drop_kept_time(old_path);
        co_await set_kept_time(VPath(to.str() + below), kept);
    }
}

Task<void> FileProperties::drop_kept_times_of_unlisted(const VPath& folder,
                                                        const std::unordered_set<std::string>& listed) {
    std::vector<std::string> gone;
    {
        std::shared_lock lock(tree_mutex_);
        const Node* node = &root_;
        for (const auto& part : folder.components()) {
            auto it = node->children.find(part);
            if (it == node->children.end()) co_return;
            node = it->second.get();
        }
        for (const auto& [name, child] : node->children) {
            if (child->record && child->record->kept_time && !listed.contains(name)) gone.push_back(name);
        }
    }
    for (const auto& name : gone) {
        const VPath path = folder.join(name);
        co_await drop_kept_time(path);
    }
}

}  // namespace cloudapi::cache
