// The FUSE side's inode numbers: each known path (relative to the volume
// root, "/"-separated, "/" for the root) has one number while the kernel
// holds look-ups of it. Renames move a whole subtree to its new paths;
// an unlinked node keeps its number but loses its path. A file node also
// remembers the version (size and last write time) of the file whose pages
// the kernel may be caching for it.
//
// A file keeps its number while its path does not change, also across the
// times the kernel lets go of it (it forgets an inode it has no use for:
// after a change notice dropped its cached name, under memory pressure):
// a forgotten node's number rests with its path and comes back at the next
// look-up, so that programs comparing numbers before and after an open (cp,
// mv, tar, git's index) see one file. A rename moves resting numbers with
// their paths; an unlink or a rename over a path ends its resting number, so
// a new file there gets a new one. The resting numbers are bounded: the
// oldest goes first.
//
// Lock: one mutex guards the maps; it is a leaf lock, never held while a
// callback or a kernel notification runs.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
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

    // The number of the path (its resting number when it has one), made
    // when missing; counts one look-up.
    std::uint64_t lookup(const std::string& path);
    // Drops `count` look-ups; the node goes when none is left (the root
    // stays), its number resting with its path.
    void forget(std::uint64_t ino, std::uint64_t count);
    // The path of a node; none for an unknown or unlinked one.
    std::optional<std::string> path_of(std::uint64_t ino) const;
    // The number of a node the kernel holds at the path (never a resting one).
    std::optional<std::uint64_t> find(const std::string& path) const;
    // Every path at or below `from` moves to the same place below `to`; a
    // node already at `to` loses its path.
    void rename(const std::string& from, const std::string& to);
    // The node at the path loses its path (its number lives on until
    // forgotten) and the path its resting number: a file the kernel finds
    // there later is another one, with a number of its own.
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
    struct Resting {
        std::uint64_t ino = 0;
        std::uint64_t order = 0;
    };
    void rest(const std::string& path, std::uint64_t ino);
    // The node at the path (when the kernel holds one) loses its path and
    // the pages it cached: the file another took the path of (a rename
    // over it, a new version put in its place, an unlink) lives on nameless
    // for its open descriptors, answering with its own attributes. Under
    // lock_.
    void drop_node_at(const std::string& path);
    // Ends the resting numbers at or below `path`.
    void end_resting_below(const std::string& path);

    mutable std::mutex lock_;
    std::unordered_map<std::uint64_t, Node> nodes_;
    std::unordered_map<std::string, std::uint64_t> by_path_;
    // Ordered by path, so that a subtree is one range; `resting_order_`
    // lists them oldest first (an entry whose order no longer matches the
    // map's was ended or renewed since).
    std::map<std::string, Resting, std::less<>> resting_;
    std::deque<std::pair<std::uint64_t, std::string>> resting_order_;
    std::uint64_t next_order_ = 0;
    std::uint64_t next_ino_ = kRootInode + 1;
};

// How many forgotten numbers rest with their paths at most.
inline constexpr std::size_t kRestingNumbers = 1 << 16;

// "/a" + "b" -> "/a/b"; "/" + "b" -> "/b".
std::string child_path(std::string_view parent, std::string_view name);
// The parent of a path ("/" for a child of the root) and its last name.
std::pair<std::string, std::string> split_path(std::string_view path);

}  // namespace cloudapi::drives::fuse_host
