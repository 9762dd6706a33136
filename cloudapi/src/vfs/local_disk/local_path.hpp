// Local paths of a local-folder account, kept inside the account's folder.
//
// Every path the storage touches is a LocalPath: the account's root plus
// components below it, each non-empty, neither "." nor "..", without "/" or
// NUL. Names from outside (the API, the drive) are split on "/" and
// checked the same way, so "a/b" means the folder a and below it b, "a\b" is
// one Linux file name, and "../x", "/etc" or "a//b" are refused. The file-system calls then resolve the
// components with openat2(RESOLVE_BENEATH) from a descriptor of the root, so a
// symbolic link that leads out of the folder is refused too; final
// components that must not be followed (rename, delete, create folder) are
// reached with the *at() calls on the parent's descriptor. The default
// storage's root "/" holds everything, so there paths resolve as usual.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>

#include "vfs/local_disk/unique_fd.hpp"
#include "kit/core_error.hpp"

namespace cloudapi::vfs::local_disk {

using kit::Result;

class LocalPath {
public:
    // The root itself.
    explicit LocalPath(std::string root);

    // A path from an entry id: the root text itself, or the root followed by
    // "/" and components separated by single "/" (a "\" is part of a Linux
    // file name here). Fails with InvalidInput for anything else.
    static Result<LocalPath> from_id(std::string root, std::string_view id);

    // This path joined with an outside name split on "/"; fails with
    // InvalidInput when a part is empty, "." or "..".
    Result<LocalPath> join_name(std::string_view name) const;
    // This path joined with one component as the file system returned it.
    LocalPath child(std::string component) const;

    bool is_root() const { return parts_.empty(); }
    const std::string& root() const { return root_; }
    const std::vector<std::string>& parts() const { return parts_; }
    // The last component; empty for the root.
    std::string_view leaf() const;
    // The path one level up; the root's parent is the root.
    LocalPath parent() const;
    // Whether `ancestor` is this path or lies above it.
    bool is_within(const LocalPath& ancestor) const;

    // The operating-system path (root joined with the components).
    std::string native() const;
    // The id text: the root text for the root, else native() with invalid
    // UTF-8 replaced by U+FFFD.
    std::string id() const;

    // Blocking calls.

    // Opens the whole path beneath the root (symbolic links are followed
    // while they stay inside). `flags` are open(2) flags; O_CLOEXEC is added.
    // A path that would leave the root fails with PermissionDenied, one
    // longer than PATH_MAX - 1 bytes with PathTooLong, other failures with
    // Io.
    Result<UniqueFd> open(int flags, mode_t mode = 0) const;
    // An O_PATH descriptor of the parent folder, for the *at() calls on leaf().
    // Fails with InvalidInput for the root.
    Result<UniqueFd> open_parent() const;

private:
    LocalPath(std::string root, std::vector<std::string> parts);

    std::string root_;
    std::vector<std::string> parts_;
};

// Whether a component read from a file name or an id may be used below a root.
bool is_local_component(std::string_view part);

}  // namespace cloudapi::vfs::local_disk
