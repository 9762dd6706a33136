#include "drives/mount_point.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "kit/data_dir.hpp"
#include "platform/mount_detach.hpp"

namespace cloudapi::drives {

using kit::ErrorKind;
using kit::Result;
using kit::VoidResult;
using kit::fail;
using kit::get_data_dir;
using kit::io_error;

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

Result<fs::path> resolve_mount_point(std::string_view text) {
    if (is_drive_letter(text)) {
        return get_data_dir() / "drives" / std::string(1, text[0]);
    }
    // The kernel sees a path only up to its first NUL: "/etc\0x" would pass
    // the checks below and mount on /etc.
    if (text.find('\0') != std::string_view::npos) {
        return fail(ErrorKind::InvalidInput, fmt::format("mount point {:?} is not a folder path", text));
    }
    const fs::path path(text);
    if (text.empty() || !path.is_absolute()) {
        return fail(ErrorKind::InvalidInput, fmt::format("mount point {} is not an absolute folder", text));
    }
    fs::path clean = path.lexically_normal();
    if (clean.string().size() > 1 && clean.string().ends_with('/')) clean = clean.parent_path();
    const std::string shown = clean.string();
    bool refused = shown == "/";
    for (std::string_view root : kSystemTrees) refused = refused || under(clean, root);
    for (std::string_view top : kTopFolders) refused = refused || shown == top;
    if (refused) {
        return fail(ErrorKind::InvalidInput, fmt::format("mount point {} is a system folder", shown));
    }
    return clean;
}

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
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(io_error(ec, "create mount folder " + folder.string()));
    if (!fs::is_directory(folder, ec)) {
        return fail(ErrorKind::NotADirectory, fmt::format("{} is not a folder", folder.string()));
    }
    return {};
}

}  // namespace cloudapi::drives
