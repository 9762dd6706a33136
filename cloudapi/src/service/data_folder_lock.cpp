#include "service/data_folder_lock.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kit/private_files.hpp"

namespace cloudapi::service {

namespace {

// The pid the holder wrote; 0 when the file holds none (the holder may not
// have written it yet).
pid_t read_holder(int fd) {
    char text[32] = {};
    ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    if (got <= 0) {
        return 0;
    }
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(text, text + got, pid);
    return ec == std::errc() ? pid : 0;
}

std::optional<mode_t>& narrowed_mode() {
    static std::optional<mode_t> mode;
    return mode;
}

// Only the service's user may enter the data folder: it holds the staged
// content of files being uploaded, the queue, the listing cache and the
// logs. A folder made earlier with a wider mode is narrowed.
void make_data_folder_private(const std::filesystem::path& data_dir) {
    (void)kit::make_private_folders(data_dir);
    struct stat st {};
    if (::stat(data_dir.c_str(), &st) != 0 || (st.st_mode & 0077) == 0) return;
    if (::chmod(data_dir.c_str(), (st.st_mode & 07777 & ~0077) | 0700) == 0) narrowed_mode() = st.st_mode & 07777;
}

}  // namespace

std::optional<mode_t> data_folder_narrowed_from() { return narrowed_mode(); }

std::expected<void, DataFolderBusy> lock_data_folder(const std::filesystem::path& data_dir) {
    make_data_folder_private(data_dir);
    const auto path = data_dir / kDataFolderLockName;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kit::kPrivateFileMode);
    if (fd < 0) {
        return std::unexpected(DataFolderBusy{.error = std::strerror(errno)});
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        DataFolderBusy busy;
        if (err == EWOULDBLOCK) {
            busy.held = true;
            busy.holder = read_holder(fd);
        } else {
            busy.error = std::strerror(err);
        }
        ::close(fd);
        return std::unexpected(std::move(busy));
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // A pid that cannot be written leaves the lock in force; a second start
    // then names no pid.
    if (::ftruncate(fd, 0) == 0) {
        (void)::pwrite(fd, pid.data(), pid.size(), 0);
    }
    // The descriptor stays open, and the lock held, until the process ends.
    return {};
}

std::string data_folder_busy_text(const std::filesystem::path& data_dir,
                                  const DataFolderBusy& busy) {
    if (!busy.held) {
        return fmt::format("cannot lock the data folder {}: {}", data_dir.string(), busy.error);
    }
    if (busy.holder > 0) {
        return fmt::format("the data folder {} is in use by another tavrin process (pid {})",
                           data_dir.string(), busy.holder);
    }
    return fmt::format("the data folder {} is in use by another tavrin process",
                       data_dir.string());
}

}  // namespace cloudapi::service
