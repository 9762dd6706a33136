/*
 * Holds a path as an absolute root plus a list of separate components, and opens it so that the
 * kernel keeps the walk below the root. Text from outside enters through from_id or join_name,
 * which check every component, while child and parent derive new paths without checks. open
 * resolves the components against a descriptor of the root, and open_parent builds on it for
 * callers that act on the leaf by name.
 */
#include "vfs/local_disk/local_path.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <utility>

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/os_text.hpp"

namespace cloudapi::vfs::local_disk {

using kit::ErrorKind;
using kit::Result;
using kit::fail;
using kit::io_error_from_errno;

namespace {

// The root without trailing separators; "/" stays "/".
std::string_view trimmed_root(std::string_view root) {
    while (root.size() > 1 && root.back() == '/') {
        root.remove_suffix(1);
    }
    return root;
}

bool is_whole_file_system(std::string_view root) {
    return trimmed_root(root) == "/";
}

// openat2 may answer EAGAIN when a rename raced with a RESOLVE_BENEATH walk.
constexpr int kResolveRetries = 16;

// Called by number through syscall, which returns -1 and sets errno on failure; the size argument
// tells the kernel which layout of open_how it is given.
long openat2_call(int dirfd, const char* path, open_how* how) {
    return ::syscall(SYS_openat2, dirfd, path, how, sizeof(open_how));
}

}  // namespace

// ".." would climb out of the folder, a slash would smuggle in a second component, and a NUL would
// cut the name short once it is passed as a C string.
bool is_local_component(std::string_view part) {
    return !part.empty() && part != "." && part != ".." &&
           part.find('/') == std::string_view::npos && part.find('\0') == std::string_view::npos;
}

LocalPath::LocalPath(std::string root) : root_(std::move(root)) {}

LocalPath::LocalPath(std::string root, std::vector<std::string> parts)
    : root_(std::move(root)), parts_(std::move(parts)) {}

Result<LocalPath> LocalPath::from_id(std::string root, std::string_view id) {
    auto refuse = [&] {
        return fail(ErrorKind::InvalidInput,
                    fmt::format("local path {} is not inside {}", id, root));
    };
    if (root.empty() || root.front() != '/') {
        return refuse();
    }
    if (id == root) {
        return LocalPath(std::move(root));
    }
    // With the separator appended, root "/srv/data" does not accept "/srv/database". For
    // "/srv/data/a/b" the rest is "a/b", giving the parts a and b; a trailing or doubled slash
    // yields an empty part and is refused.
    std::string prefix(trimmed_root(root));
    if (prefix != "/") {
        prefix += '/';
    }
    if (!id.starts_with(prefix)) {
        return refuse();
    }
    std::vector<std::string> parts;
    std::string_view rest = id.substr(prefix.size());
    while (true) {
        auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        if (!is_local_component(part)) {
            return refuse();
        }
        parts.emplace_back(part);
        if (slash == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(slash + 1);
    }
    return LocalPath(std::move(root), std::move(parts));
}

// A name may hold several components: "a/b" adds two, while "/a", "a/" and "a//b" are refused for
// their empty part.
Result<LocalPath> LocalPath::join_name(std::string_view name) const {
    std::vector<std::string> parts = parts_;
    std::string_view rest = name;
    while (true) {
        auto sep = rest.find('/');
        std::string_view part = rest.substr(0, sep);
        if (!is_local_component(part)) {
            return fail(ErrorKind::InvalidInput, fmt::format("invalid file name {}", name));
        }
        parts.emplace_back(part);
        if (sep == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(sep + 1);
    }
    return LocalPath(root_, std::move(parts));
}

// The component is taken unchecked, so it has to be a single valid name, such as one read from a
// folder.
LocalPath LocalPath::child(std::string component) const {
    std::vector<std::string> parts = parts_;
    parts.push_back(std::move(component));
    return LocalPath(root_, std::move(parts));
}

// The view points into this object and is empty for the root.
std::string_view LocalPath::leaf() const {
    return parts_.empty() ? std::string_view() : std::string_view(parts_.back());
}

// The root is its own parent, so a loop going upwards must stop on is_root.
LocalPath LocalPath::parent() const {
    std::vector<std::string> parts = parts_;
    if (!parts.empty()) {
        parts.pop_back();
    }
    return LocalPath(root_, std::move(parts));
}

// Compares whole components, so a/bc is not within a/b, and a path is within itself. Links are not
// resolved, and roots must be spelled alike: "/srv" and "/srv/" count as different.
bool LocalPath::is_within(const LocalPath& ancestor) const {
    if (ancestor.root_ != root_ || ancestor.parts_.size() > parts_.size()) {
        return false;
    }
    return std::equal(ancestor.parts_.begin(), ancestor.parts_.end(), parts_.begin());
}

std::string LocalPath::native() const {
    if (parts_.empty()) {
        return root_;
    }
    std::string out(trimmed_root(root_));
    for (const auto& part : parts_) {
        // A root of "/" already ends in the separator, so "/" with etc gives "/etc" and not
        // "//etc".
        if (out.empty() || out.back() != '/') {
            out += '/';
        }
        out += part;
    }
    return out;
}

std::string LocalPath::id() const {
    // The root goes out exactly as given, since from_id recognises it by equality.
    return parts_.empty() ? root_ : platform::utf8_lossy(native());
}

Result<UniqueFd> LocalPath::open(int flags, mode_t mode) const {
    if (root_.empty() || root_.front() != '/') {
        return fail(ErrorKind::InvalidInput,
                    fmt::format("local folder {} is not an absolute path", root_));
    }
    UniqueFd root_fd(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd) {
        return fail(io_error_from_errno(errno));
    }
    // openat2 answers an empty path with ENOENT, so the root itself is opened as ".".
    std::string relative(parts_.empty() ? std::string_view(".") : std::string_view());
    for (const auto& part : parts_) {
        if (!relative.empty()) {
            relative += '/';
        }
        relative += part;
    }
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    // RESOLVE_BENEATH refuses absolute links and any step above the root, reported as EXDEV. Under
    // "/" nothing lies outside, and the restriction would only break absolute links.
    how.resolve = is_whole_file_system(root_) ? 0 : RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
        long fd = openat2_call(root_fd.get(), relative.c_str(), &how);
        if (fd >= 0) {
            return UniqueFd(static_cast<int>(fd));
        }
        int err = errno;
        // Attempts 0 to 15 may be repeated, so a walk that keeps losing the race ends after 17
        // calls with the EAGAIN error.
        if (err == EAGAIN && attempt < kResolveRetries) {
            continue;
        }
        if (err == EXDEV) {
            return fail(ErrorKind::PermissionDenied,
                        fmt::format("local path {} leads outside {}", native(), root_));
        }
        // A file that another program made below a folder's descriptor: no
        // path reaches it, as none reaches the new files the tree refuses.
        if (err == ENAMETOOLONG && native().size() >= PATH_MAX) {
            return fail(ErrorKind::PathTooLong,
                        fmt::format("local path {} is longer than {} bytes", native(), PATH_MAX - 1));
        }
        return fail(io_error_from_errno(err));
    }
}

Result<UniqueFd> LocalPath::open_parent() const {
    if (parts_.empty()) {
        return fail(ErrorKind::InvalidInput,
                    fmt::format("the local folder {} itself cannot be changed", root_));
    }
    // O_PATH is enough for a descriptor that only anchors *at calls, and needs no read permission
    // on the folder.
    return parent().open(O_PATH | O_DIRECTORY);
}

}  // namespace cloudapi::vfs::local_disk
