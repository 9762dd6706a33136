#include "drives/fuse_host/inode_table.hpp"

#include <vector>

namespace cloudapi::drives::fuse_host {

namespace {

bool at_or_below(std::string_view path, std::string_view root) {
    if (path == root) return true;
    if (root == "/") return path.starts_with('/');
    return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

}  // namespace

std::string child_path(std::string_view parent, std::string_view name) {
    std::string out(parent);
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

std::pair<std::string, std::string> split_path(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {"/", std::string(path)};
    std::string parent(path.substr(0, slash));
    if (parent.empty()) parent = "/";
    return {parent, std::string(path.substr(slash + 1))};
}

InodeTable::InodeTable() {
    nodes_.emplace(kRootInode, Node{"/", 1, std::nullopt});
    by_path_.emplace("/", kRootInode);
}

std::uint64_t InodeTable::lookup(const std::string& path) {
    std::lock_guard guard(lock_);
    if (auto it = by_path_.find(path); it != by_path_.end()) {
        ++nodes_[it->second].lookups;
        return it->second;
    }
    const std::uint64_t ino = next_ino_++;
    nodes_.emplace(ino, Node{path, 1, std::nullopt});
    by_path_.emplace(path, ino);
    return ino;
}

void InodeTable::forget(std::uint64_t ino, std::uint64_t count) {
    if (ino == kRootInode) return;
    std::lock_guard guard(lock_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end()) return;
    it->second.lookups = it->second.lookups > count ? it->second.lookups - count : 0;
    if (it->second.lookups != 0) return;
    if (auto p = by_path_.find(it->second.path); p != by_path_.end() && p->second == ino) {
        by_path_.erase(p);
    }
    nodes_.erase(it);
}

std::optional<std::string> InodeTable::path_of(std::uint64_t ino) const {
    std::lock_guard guard(lock_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end() || it->second.path.empty()) return std::nullopt;
    return it->second.path;
}

std::optional<std::uint64_t> InodeTable::find(const std::string& path) const {
    std::lock_guard guard(lock_);
    auto it = by_path_.find(path);
    if (it == by_path_.end()) return std::nullopt;
    return it->second;
}

void InodeTable::rename(const std::string& from, const std::string& to) {
    std::lock_guard guard(lock_);
    if (auto target = by_path_.find(to); target != by_path_.end()) {
        Node& replaced = nodes_[target->second];
        replaced.path.clear();
        replaced.cached.reset();
        by_path_.erase(target);
    }
    std::vector<std::pair<std::string, std::uint64_t>> moved;
    for (auto it = by_path_.begin(); it != by_path_.end();) {
        if (at_or_below(it->first, from)) {
            moved.emplace_back(to + it->first.substr(from.size()), it->second);
            it = by_path_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [path, ino] : moved) {
        nodes_[ino].path = path;
        by_path_[path] = ino;
    }
}

void InodeTable::unlink(const std::string& path) {
    std::lock_guard guard(lock_);
    auto it = by_path_.find(path);
    if (it == by_path_.end()) return;
    Node& node = nodes_[it->second];
    node.path.clear();
    node.cached.reset();
    by_path_.erase(it);
}

bool InodeTable::keep_cached_pages(std::uint64_t ino, const FileVersion& version) {
    std::lock_guard guard(lock_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end()) return false;
    const bool same = it->second.cached == version;
    it->second.cached = version;
    return same;
}

void InodeTable::forget_cached_pages(std::uint64_t ino) {
    std::lock_guard guard(lock_);
    if (auto it = nodes_.find(ino); it != nodes_.end()) it->second.cached.reset();
}

std::size_t InodeTable::size() const {
    std::lock_guard guard(lock_);
    return nodes_.size();
}

}  // namespace cloudapi::drives::fuse_host
