#include "kit/logging/retention.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace cloudapi::kit::logging {

namespace {

struct FileAge {
    std::filesystem::path path;
    long long seconds = 0;
    unsigned nanoseconds = 0;
};

// Creation time where the file system records one, else modification time.
bool read_age(const std::filesystem::path& path, FileAge& age) {
    struct statx info{};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &info) != 0)
        return false;
    const auto& stamp = (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_mtime;
    age.path = path;
    age.seconds = stamp.tv_sec;
    age.nanoseconds = stamp.tv_nsec;
    return true;
}

}  // namespace

bool counts_as_log_file(std::string_view prefix, std::string_view file_name) {
    return file_name.starts_with(prefix) && file_name.ends_with("log");
}

void prune_log_files(const std::filesystem::path& folder, std::string_view prefix,
                     std::size_t keep) {
    std::vector<FileAge> files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code status_ec;
        if (!it->is_regular_file(status_ec) || it->is_symlink(status_ec))
            continue;
        if (!counts_as_log_file(prefix, it->path().filename().string()))
            continue;
        FileAge age;
        if (read_age(it->path(), age))
            files.push_back(std::move(age));
    }
    if (files.size() <= keep)
        return;
    // Files born in the same clock tick fall back to name order, which for
    // the dated names of one sink is also their age order.
    std::sort(files.begin(), files.end(), [](const FileAge& a, const FileAge& b) {
        if (a.seconds != b.seconds)
            return a.seconds < b.seconds;
        if (a.nanoseconds != b.nanoseconds)
            return a.nanoseconds < b.nanoseconds;
        return a.path < b.path;
    });
    for (std::size_t i = 0; i < files.size() - keep; ++i) {
        std::error_code remove_ec;
        if (!std::filesystem::remove(files[i].path, remove_ec) && remove_ec)
            std::fprintf(stderr, "failed to delete old log file %s: %s\n", files[i].path.c_str(),
                         remove_ec.message().c_str());
    }
}

}  // namespace cloudapi::kit::logging
