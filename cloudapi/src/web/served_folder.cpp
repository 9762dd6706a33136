#include "web/served_folder.hpp"

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cloudapi::web {

using kit::Result;
using kit::fail;
using kit::io_error_from_errno;

namespace {

// A thread serves from a handful of folders at most; beyond that the
// oldest is closed.
constexpr std::size_t kFoldersPerThread = 4;

struct OpenFolder {
    std::string path;
    int fd = -1;
    // The folder the descriptor holds. Its inode cannot be reused while the
    // descriptor holds it, so an equal pair at the path means that folder.
    dev_t device = 0;
    ino_t inode = 0;
    // When the path last named that folder.
    std::chrono::steady_clock::time_point checked;
};

class ThreadFolders {
public:
    ThreadFolders() = default;
    ThreadFolders(const ThreadFolders&) = delete;
    ThreadFolders& operator=(const ThreadFolders&) = delete;
    ~ThreadFolders() {
        for (const auto& folder : folders_) ::close(folder.fd);
    }

    Result<int> get(const std::filesystem::path& path) {
        const auto now = std::chrono::steady_clock::now();
        auto it = folders_.begin();
        while (it != folders_.end() && it->path != path.native()) ++it;
        if (it != folders_.end() && now - it->checked < kServedFolderRecheck) return it->fd;
        struct stat current {};
        if (::stat(path.c_str(), &current) != 0) return fail(io_error_from_errno(errno, path.string()));
        if (it != folders_.end()) {
            if (it->device == current.st_dev && it->inode == current.st_ino) {
                it->checked = now;
                return it->fd;
            }
            ::close(it->fd);
            folders_.erase(it);
        }
        const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return fail(io_error_from_errno(errno, path.string()));
        // What was opened, which a replacement between the stat and the
        // open may have made another folder than the one stat saw.
        struct stat opened {};
        if (::fstat(fd, &opened) != 0) {
            const int err = errno;
            ::close(fd);
            return fail(io_error_from_errno(err, path.string()));
        }
        if (folders_.size() == kFoldersPerThread) {
            ::close(folders_.front().fd);
            folders_.erase(folders_.begin());
        }
        folders_.push_back(OpenFolder{path.native(), fd, opened.st_dev, opened.st_ino, now});
        return fd;
    }

private:
    std::vector<OpenFolder> folders_;
};

}  // namespace

Result<int> served_folder(const std::filesystem::path& path) {
    thread_local ThreadFolders folders;
    return folders.get(path);
}

}  // namespace cloudapi::web
