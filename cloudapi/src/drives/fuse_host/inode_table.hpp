// The FUSE side's inode numbers: each known path (relative to the volume
// root, "/"-separated, "/" for the root) has one number while the kernel
// holds look-ups of it. Renames move a whole subtree to its new paths;
// an unlinked node keeps its number but loses its path. A file node also
// remembers the version (size and last write time) of the file whose pages
// the kernel may be caching for it.
//
// Lock: one mutex guards both maps; it is a leaf lock, never held while a
// callback or a kernel notification runs.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace cloudapi::drives::fuse_host {

inline constexpr std::uint64_t kRootInode = 1;

// What identifies a file's content between opens.
struct FileVersion {
    std::uint64_t size = 0;
    std::uint64_t last_write_time = 0;

    bool operator==(const FileVersion&) const = default;
};

class InodeTable {
public:
    InodeTable();
    InodeTable(const InodeTable&) = delete;
    InodeTable& operator=(const InodeTable&) = delete;

    // The number of the path, made when missing; counts one look-up.
    std::uint64_t lookup(const std::string& path);
    // Drops `count` look-ups; the node goes when none is left (the root stays).
    void forget(std::uint64_t ino, std::uint64_t count);
    // The path of a node; none for an unknown or unlinked one.
    std::optional<std::string> path_of(std::uint64_t ino) const;
    std::optional<std::uint64_t> find(const std::string& path) const;
    // Every path at or below `from` moves to the same place below `to`; a
    // node already at `to` loses its path.
    void rename(const std::string& from, const std::string& to);
    // The node at the path loses its path (its number lives on until forgotten).
    void unlink(const std::string& path);
    // Whether an open that finds the file at `version` may keep the pages
    // the kernel cached for the node: only when the node already caches
    // that very version. The node remembers `version` either way.
    bool keep_cached_pages(std::uint64_t ino, const FileVersion& version);
    // The node's cached pages no longer stand for any version: the next
    // open drops them.
    void forget_cached_pages(std::uint64_t ino);
    std::size_t size() const;

private:
    struct Node {
        std::string path;
        std::uint64_t lookups = 0;
        std::optional<FileVersion> cached;
    };
    mutable std::mutex lock_;
    std::unordered_map<std::uint64_t, Node> nodes_;
    std::unordered_map<std::string, std::uint64_t> by_path_;
    std::uint64_t next_ino_ = kRootInode + 1;
};

// "/a" + "b" -> "/a/b"; "/" + "b" -> "/b".
std::string child_path(std::string_view parent, std::string_view name);
// The parent of a path ("/" for a child of the root) and its last name.
std::pair<std::string, std::string> split_path(std::string_view path);

}  // namespace cloudapi::drives::fuse_host
