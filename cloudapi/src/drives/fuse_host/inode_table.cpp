/*
 * Maps paths to inode numbers and back under one mutex. A look-up enters a new path in both
 * `nodes_` and `by_path_`; once forgets use up its look-ups, the number moves to `resting_`, from
 * where the next look-up of that path takes it back. Renames move live and resting paths together,
 * while an unlink clears a node's path and leaves it in `nodes_` until forgotten. The private
 * helpers expect the caller to hold the lock, which is not recursive.
 */
#include "drives/fuse_host/inode_table.hpp"

#include <vector>

namespace cloudapi::drives::fuse_host {

namespace {

// The character after the root must be a slash, so "/ab" is not below "/a".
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
    std::uint64_t ino = 0;
    if (auto rested = resting_.find(path); rested != resting_.end()) {
        ino = rested->second.ino;
        // Leaves the number's entry in `resting_order_` behind; `rest` recognises it as stale and
        // drops it later.
        resting_.erase(rested);
    } else {
        ino = next_ino_++;
    }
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
    // An unlinked node has lost its path, so its number does not rest; the number check spares a
    // path that now belongs to another node.
    if (auto p = by_path_.find(it->second.path); p != by_path_.end() && p->second == ino) {
        by_path_.erase(p);
        rest(it->second.path, ino);
    }
    // Comes last because `rest` reads the path through a reference into this node.
    nodes_.erase(it);
}

void InodeTable::rest(const std::string& path, std::uint64_t ino) {
    const std::uint64_t order = next_order_++;
    resting_.insert_or_assign(path, Resting{ino, order});
    resting_order_.emplace_back(order, path);
    const auto current = [this](const std::pair<std::uint64_t, std::string>& item) {
        auto it = resting_.find(item.second);
        return it != resting_.end() && it->second.order == item.first;
    };
    // Trims from the front while too many numbers rest or the front entry is stale. A stale entry
    // frees no number, so the loop goes on to the next.
    while (!resting_order_.empty() && (resting_.size() > kRestingNumbers || !current(resting_order_.front()))) {
        if (current(resting_order_.front())) resting_.erase(resting_order_.front().second);
        resting_order_.pop_front();
    }
    // Numbers ended or renewed behind the oldest leave stale entries in the
    // order: dropped once they outnumber the live ones.
    if (resting_order_.size() > 2 * resting_.size() + 1024) {
        std::erase_if(resting_order_, [&](const auto& item) { return !current(item); });
    }
}

void InodeTable::end_resting_below(const std::string& path) {
    // The path is erased on its own because other names can sort between it and its children:
    // "/a-b" comes after "/a" but before "/a/b".
    resting_.erase(path);
    const std::string prefix = path == "/" ? path : path + "/";
    auto it = resting_.lower_bound(prefix);
    while (it != resting_.end() && it->first.starts_with(prefix)) it = resting_.erase(it);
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
    // Must run before the moved numbers are put in, or it would end them too; `drop_node_at(to)`
    // precedes the live paths for the same reason.
    end_resting_below(to);
    std::vector<std::pair<std::string, Resting>> resting_moved;
    if (auto own = resting_.find(from); own != resting_.end()) {
        resting_moved.emplace_back(to, own->second);
        resting_.erase(own);
    }
    const std::string prefix = from == "/" ? from : from + "/";
    for (auto it = resting_.lower_bound(prefix); it != resting_.end() && it->first.starts_with(prefix);) {
        resting_moved.emplace_back(to + it->first.substr(from.size()), it->second);
        it = resting_.erase(it);
    }
    // Each keeps its age: its entry in the order is renewed under the new path.
    for (auto& [path, number] : resting_moved) {
        resting_order_.emplace_back(number.order, path);
        resting_.insert_or_assign(std::move(path), number);
    }
    drop_node_at(to);
    // Collected first and entered after the loop, since an insertion may rehash the map and
    // invalidate the iterator. Renaming "/a" to "/x" turns "/a/b" into "/x" + "/b".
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
        // The cached version stays, so a rename alone does not make the next open drop the pages.
        nodes_[ino].path = path;
        by_path_[path] = ino;
    }
}

void InodeTable::unlink(const std::string& path) {
    std::lock_guard guard(lock_);
    end_resting_below(path);
    drop_node_at(path);
}

void InodeTable::drop_node_at(const std::string& path) {
    auto it = by_path_.find(path);
    if (it == by_path_.end()) return;
    Node& node = nodes_[it->second];
    // An empty path is what `path_of` reads as unlinked; the entry itself stays for the look-ups
    // still held.
    node.path.clear();
    node.cached.reset();
    by_path_.erase(it);
}

bool InodeTable::keep_cached_pages(std::uint64_t ino, const FileVersion& version) {
    std::lock_guard guard(lock_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end()) return false;
    // An empty `cached` equals no version, so a first open, or one after `forget_cached_pages`,
    // answers false.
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
