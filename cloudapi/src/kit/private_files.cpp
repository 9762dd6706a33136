#include "kit/private_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "kit/logging/logging.hpp"

namespace cloudapi::kit {

VoidResult make_private_folders(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> missing;
    struct stat st {};
    for (std::filesystem::path at = folder; !at.empty() && ::stat(at.c_str(), &st) != 0;
         at = at.parent_path()) {
        if (errno != ENOENT) return fail(io_error_from_errno(errno, at.string()));
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    if (missing.empty() && !S_ISDIR(st.st_mode)) {
        return fail(io_error_from_errno(ENOTDIR, folder.string()));
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST: made meanwhile by another thread of ours, or by someone
        // else; either way it keeps its mode.
        if (::mkdir(it->c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) {
            return fail(io_error_from_errno(errno, it->string()));
        }
    }
    return {};
}

void warn_if_readable_by_others(std::string_view target, std::string_view setting,
                                const std::filesystem::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || (st.st_mode & 0044) == 0) return;
    TV_WARN(target, "{} {} may be read by other users (mode {:04o}); the service keeps copies of files there",
            setting, folder.string(), st.st_mode & 07777);
}

}  // namespace cloudapi::kit
