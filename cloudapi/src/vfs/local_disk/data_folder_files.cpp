/*
 * Decides by comparing resolved paths as text whether something lies in the data folder or a root
 * covers it. The descriptor form reads the kernel's path for the open file and passes it down to
 * the same comparison, while a path that cannot be resolved answers false.
 */
#include "vfs/local_disk/data_folder_files.hpp"

#include <string>
#include <system_error>

#include "kit/data_dir.hpp"

namespace cloudapi::vfs::local_disk {

using kit::get_data_dir;

namespace {

// Whether `path` is `folder` or lies below it (both without links).
bool at_or_below(const std::string& path, const std::string& folder) {
    // The separator check keeps siblings apart: for folder "/data", "/data/x" matches but
    // "/database" has 'b' at index 5. A folder of "/" already ends in the separator.
    return path == folder || (path.size() > folder.size() && path.starts_with(folder) &&
                              (folder.ends_with('/') || path[folder.size()] == '/'));
}

}  // namespace

std::filesystem::path real_data_folder() {
    std::error_code error;
    auto real = std::filesystem::weakly_canonical(get_data_dir(), error);
    return error ? get_data_dir() : real;
}

bool lies_in_data_folder(const std::filesystem::path& resolved, const std::filesystem::path& data) {
    return at_or_below(resolved.string(), data.string());
}

bool lies_in_data_folder(const std::filesystem::path& resolved) {
    return lies_in_data_folder(resolved, real_data_folder());
}

bool covers_data_folder(const std::filesystem::path& root) {
    std::error_code error;
    const auto real = std::filesystem::weakly_canonical(root, error);
    return !error && at_or_below(real_data_folder().string(), real.string());
}

bool lies_in_data_folder(int fd) {
    if (fd < 0) return false;
    std::error_code error;
    const auto resolved = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    return !error && lies_in_data_folder(resolved);
}

}  // namespace cloudapi::vfs::local_disk
