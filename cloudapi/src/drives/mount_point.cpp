#include "drives/mount_point.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kit/data_dir.hpp"
#include "settings/system_settings.hpp"
#include "platform/mount_detach.hpp"

namespace cloudapi::drives {

using kit::ErrorKind;
using kit::Result;
using kit::VoidResult;
using kit::fail;
using kit::get_data_dir;
using kit::io_error;
using kit::io_error_from_errno;

namespace {

namespace fs = std::filesystem;

// Folders that hold the system: neither they nor anything below them.
constexpr std::array<std::string_view, 16> kSystemTrees = {
    "/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/libx32",
    "/proc", "/run", "/sbin", "/sys", "/usr", "/var", "/snap", "/srv"};
// Top folders that may hold mount points but are never one themselves.
constexpr std::array<std::string_view, 6> kTopFolders = {"/home", "/tmp", "/mnt", "/media", "/root", "/opt"};

bool is_drive_letter(std::string_view text) {
    return text.size() == 2 && text[1] == ':' &&
           ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

bool under(const fs::path& path, std::string_view root) {
    const std::string text = path.string();
    return text == root || (text.starts_with(root) && text.size() > root.size() && text[root.size()] == '/');
}

}  // namespace

// The file-system type of the mount at `folder` ("fuse.Quilmar"), empty
// when nothing is mounted there.
std::string mount_type_at(const fs::path& folder) {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    std::string type;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point != folder.string()) continue;
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream rest(line.substr(dash + 3));
        rest >> type;
    }
    return type;
}

namespace {

// `path` with its existing part resolved by the kernel (every link in it
// followed) and the missing rest appended as written: the folder a mount
// at `path` would land on. `path` is absolute and lexically normal.
Result<fs::path> resolved_folder(const fs::path& path) {
    fs::path existing = path;
    std::vector<fs::path> missing;
    struct stat st {};
    // A component that cannot be looked at (missing, or a dead mount
    // answering ENOTCONN) is taken as written; its parent is resolved.
    while (existing.has_relative_path() && ::lstat(existing.c_str(), &st) != 0) {
        missing.push_back(existing.filename());
        existing = existing.parent_path();
    }
    char* real = ::realpath(existing.c_str(), nullptr);
    if (real == nullptr) return fail(io_error_from_errno(errno, "resolve " + existing.string()));
    fs::path folder(real);
    std::free(real);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) folder /= *it;
    return folder;
}

bool at_or_below(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

// An absolute, resolved form of a folder the service keeps its files in;
// empty when it cannot be resolved (then nothing is judged against it).
fs::path own_folder(const fs::path& folder) {
    if (folder.empty()) return {};
    std::error_code ec;
    fs::path absolute = fs::absolute(folder, ec).lexically_normal();
    if (ec) return {};
    if (absolute.string().size() > 1 && absolute.string().ends_with('/')) absolute = absolute.parent_path();
    auto resolved = resolved_folder(absolute);
    return resolved ? *resolved : absolute;
}

// Why a mount on `folder` would hide files of the service itself, if it
// would: the data folder and all in it but the drive-letter folders, and
// any folder at or above the data folder, the temporary files' folder or
// the directory cache's database folder.
std::optional<std::string> own_files_under(const fs::path& folder) {
    const settings::SystemSettings settings = settings::get_system_settings();
    const fs::path data = own_folder(get_data_dir());
    if (!data.empty()) {
        const fs::path drives = data / "drives";
        if (at_or_below(folder, data) && !(at_or_below(folder, drives) && folder != drives)) {
            return fmt::format("mount point {} is the data folder or lies inside it", folder.string());
        }
        if (at_or_below(data, folder)) {
            return fmt::format("mount point {} holds the data folder", folder.string());
        }
    }
    const std::pair<const char*, fs::path> kept[] = {
        {"temp_file_location", settings.temp_file_location},
        {"dir_cache_db_location", settings.dir_cache_persistence_location}};
    for (const auto& [setting, location] : kept) {
        const fs::path own = own_folder(location);
        if (!own.empty() && at_or_below(own, folder)) {
            return fmt::format("mount point {} holds the folder of {}", folder.string(), setting);
        }
    }
    return std::nullopt;
}

// Why another user could swap a component of the path to `folder` for a
// link, if one could: a folder on the way that someone else owns, or that
// others may write without the sticky bit keeping our entry in it ours.
std::optional<std::string> open_to_others(const fs::path& folder) {
    const uid_t self = ::geteuid();
    fs::path child = folder;
    for (fs::path parent = folder.parent_path(); child != parent; child = parent, parent = parent.parent_path()) {
        struct stat st {};
        if (::lstat(parent.c_str(), &st) != 0) continue;
        if (st.st_uid != self && st.st_uid != 0) {
            return fmt::format("mount point {} lies in {}, which another user owns", folder.string(),
                               parent.string());
        }
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) continue;
        struct stat entry {};
        const bool child_ours = ::lstat(child.c_str(), &entry) != 0 || entry.st_uid == self || entry.st_uid == 0;
        if ((st.st_mode & S_ISVTX) == 0 || !child_ours) {
            return fmt::format("mount point {} lies in {}, which other users may change", folder.string(),
                               parent.string());
        }
    }
    return std::nullopt;
}

}  // namespace

namespace {

// The folder a mount point text names, as written: a drive letter's folder
// under the data folder, or the absolute path lexically cleaned.
Result<fs::path> written_folder(std::string_view text) {
    // The kernel sees a path only up to its first NUL: "/etc\0x" would pass
    // the checks below and mount on /etc.
    if (text.find('\0') != std::string_view::npos) {
        return fail(ErrorKind::InvalidInput, fmt::format("mount point {:?} is not a folder path", text));
    }
    const fs::path path = is_drive_letter(text) ? get_data_dir() / "drives" / std::string(1, text[0])
                                                : fs::path(text);
    if (text.empty() || !path.is_absolute()) {
        return fail(ErrorKind::InvalidInput, fmt::format("mount point {} is not an absolute folder", text));
    }
    fs::path clean = path.lexically_normal();
    if (clean.string().size() > 1 && clean.string().ends_with('/')) clean = clean.parent_path();
    return clean;
}

}  // namespace

Result<fs::path> mount_point_folder(std::string_view text) {
    auto written = written_folder(text);
    if (!written) return fail(written.error());
    return resolved_folder(*written);
}

bool lies_in(const fs::path& path, const fs::path& folder) { return at_or_below(path, folder); }

Result<fs::path> resolve_mount_point(std::string_view text) {
    auto written = written_folder(text);
    if (!written) return fail(written.error());
    const fs::path& clean = *written;
    struct stat st {};
    if (::lstat(clean.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return fail(ErrorKind::InvalidInput, fmt::format("mount point {} is a symbolic link", clean.string()));
    }
    auto resolved = resolved_folder(clean);
    if (!resolved) return fail(resolved.error());
    const fs::path& folder = *resolved;
    for (const fs::path& form : {clean, folder}) {
        const std::string shown = form.string();
        bool refused = shown == "/";
        for (std::string_view root : kSystemTrees) refused = refused || under(form, root);
        for (std::string_view top : kTopFolders) refused = refused || shown == top;
        if (refused) {
            return fail(ErrorKind::InvalidInput, fmt::format("mount point {} is a system folder", shown));
        }
    }
    if (auto why = own_files_under(folder)) return fail(ErrorKind::InvalidInput, *why);
    if (auto why = open_to_others(folder)) return fail(ErrorKind::InvalidInput, *why);
    return folder;
}

namespace {

// Closes a descriptor on every way out.
struct Fd {
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Makes the missing folders of `folder` one component at a time from "/",
// never following a link: a link put anywhere on the way after the checks
// makes this fail instead of creating folders where it points.
VoidResult make_folders_without_links(const fs::path& folder) {
    Fd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (at.fd < 0) return fail(io_error_from_errno(errno, "open /"));
    fs::path so_far = "/";
    for (const fs::path& component : folder.relative_path()) {
        so_far /= component;
        const int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = ::openat(at.fd, component.c_str(), flags);
        if (next < 0 && errno == ENOENT) {
            if (::mkdirat(at.fd, component.c_str(), 0755) != 0 && errno != EEXIST) {
                return fail(io_error_from_errno(errno, "create mount folder " + so_far.string()));
            }
            next = ::openat(at.fd, component.c_str(), flags);
        }
        if (next < 0) {
            if (errno == ELOOP || errno == ENOTDIR) {
                return fail(ErrorKind::NotADirectory, fmt::format("{} is not a folder", so_far.string()));
            }
            return fail(io_error_from_errno(errno, "open mount folder " + so_far.string()));
        }
        Fd opened(next);
        std::swap(at.fd, opened.fd);
    }
    return {};
}

}  // namespace

VoidResult prepare_mount_folder(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 && errno == ENOTCONN) {
        if (mount_type_at(folder) != "fuse.Quilmar") {
            return fail(ErrorKind::AlreadyExists, fmt::format("{} is another program's mount", folder.string()));
        }
        // Left by a serving process that was killed; its user may clear it
        // without root.
        if (auto detached = platform::detach_mount(folder.string()); !detached) {
            return fail(detached.error().kind(),
                        "clear dead mount " + folder.string() + ": " + detached.error().display());
        }
    } else if (!mount_type_at(folder).empty()) {
        return fail(ErrorKind::AlreadyExists, fmt::format("{} is mounted already", folder.string()));
    }
    return make_folders_without_links(folder);
}

}  // namespace cloudapi::drives
