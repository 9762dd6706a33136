/*
 * Answers a client's request to browse the local disk. The requested path is put behind the local
 * root, if there is one; a bare "/" then lists drive letters, and anything else is mapped to a
 * disk folder, checked against the root and read entry by entry. Returned paths keep the client's
 * own spelling, with the root taken off again.
 */
#include "drives/local_listing.hpp"

#include <filesystem>

#include "kit/data_dir.hpp"
#include "kit/env_tunables.hpp"
#include "drives/local_drives.hpp"
#include "kit/logging/logging.hpp"
#include "kit/utf8.hpp"

namespace cloudapi::drives {

using kit::CoreError;
using kit::ErrorKind;
using kit::get_data_dir;
using kit::local_root_path;
using kit::utf8_lossy;

namespace {

namespace fs = std::filesystem;

constexpr const char* kLogTarget = "cloudapi::grpc_server";

// Only capital letters count, and the colon must end the path or be followed by a separator: "C:"
// and "C:/a" match, "c:/a" and "C:a" do not.
bool is_drive_path(const std::string& path) {
    return path.size() >= 2 && path[1] == ':' && path[0] >= 'A' && path[0] <= 'Z' &&
           (path.size() == 2 || path[2] == '/' || path[2] == '\\');
}

// The folder of the disk that a client's path names.
fs::path disk_folder(const std::string& path) {
    if (!is_drive_path(path)) return fs::path(path);
    fs::path folder = get_data_dir() / "drives" / std::string(1, path[0]);
    // Drops the letter, colon and separator, so "X:/sub" adds "sub"; "X:" and "X:/" both mean the
    // drive's folder itself.
    if (path.size() > 3) folder /= path.substr(3);
    return folder;
}

// Whether `folder` stays below `root` once "..", "." and links are
// resolved (as far as they exist).
bool stays_below(const fs::path& folder, const fs::path& root) {
    // Compares whole path elements rather than text, so "/srv/database" is not taken to be below
    // "/srv/data". The root itself passes, and a path that cannot be resolved counts as outside.
    std::error_code ec;
    const fs::path real_root = fs::weakly_canonical(root, ec);
    if (ec) return false;
    const fs::path real = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    auto it = real.begin();
    for (const auto& part : real_root) {
        // A trailing slash can give the root an empty last element, which must not be matched
        // against a real name.
        if (part.empty()) continue;
        if (it == real.end() || *it != part) return false;
        ++it;
    }
    return true;
}

std::vector<std::string> list_drives(const LocalListRequest& request) {
    const auto drives = read_local_drives();
    std::vector<std::string> paths;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const LocalDrive* drive = nullptr;
        for (const auto& candidate : drives) {
            if (candidate.letter == letter) drive = &candidate;
        }
        if (drive) {
            // A mounted drive that does not answer is left out entirely; it is not offered as an
            // available letter either.
            if (!drive->ready) continue;
            if (!request.include_cloud_drive && drive->is_own_drive()) continue;
            paths.push_back(std::string(1, letter) + ":/");
        } else if (request.include_available_drive) {
            // A free letter has no slash, "X:" against "X:/" for a mounted drive, which lets the
            // client tell them apart.
            paths.push_back(std::string(1, letter) + ":");
        }
    }
    return paths;
}

std::string strip_root(std::string path, const std::string& root) {
    // Every string starts with the empty string, so without this return the loop below would never
    // end.
    if (root.empty()) return path;
    while (path.starts_with(root)) path.erase(0, root.size());
    return path;
}

}  // namespace

std::variant<std::vector<std::string>, LocalListFailure, CoreError> list_local_paths(
    const LocalListRequest& request) {
    const std::string root = local_root_path().value_or("");
    const std::string folder = root + request.parent_folder;
    // With a root of "/srv", a request for "/" becomes "/srv/" and lists that folder instead of
    // the drives.
    if (folder == "/") return list_drives(request);

    const fs::path disk = disk_folder(folder);
    if (!root.empty() && !stays_below(disk, fs::path(root))) {
        return CoreError(ErrorKind::PermissionDenied,
                         "read_dir " + request.parent_folder + " refused: outside the local root");
    }
    std::vector<std::string> paths;
    std::error_code ec;
    fs::directory_iterator it(disk, ec);
    if (ec) {
        TV_ERROR(kLogTarget, "read_dir {} failed: {}", request.parent_folder, ec.message());
        return paths;
    }
    const bool ends_in_separator = folder.ends_with('/') || folder.ends_with('\\');
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return LocalListFailure{ec};
        const fs::directory_entry& entry = *it;
        if (request.folder_only) {
            std::error_code type_error;
            // Does not follow links, so a link to a folder is left out when only folders are
            // wanted, as is an entry whose type cannot be read.
            const auto status = entry.symlink_status(type_error);
            if (type_error || !fs::is_directory(status)) continue;
        }
        std::string full = folder + (ends_in_separator ? "" : "/") + entry.path().filename().string();
        paths.push_back(strip_root(utf8_lossy(full), root));
    }
    // A failed increment turns the iterator into the end iterator and so ends the loop; this check
    // tells a read error from a complete listing.
    if (ec) return LocalListFailure{ec};
    return paths;
}

}  // namespace cloudapi::drives
