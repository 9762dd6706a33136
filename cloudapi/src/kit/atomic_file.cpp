/*
 * Replaces a file as a whole and moves a damaged one out of the way. A write goes through a fresh
 * temporary file in the target's own folder: create, write, flush, close, rename, then a flush of
 * the folder, where each step runs only if the one before it succeeded. A failure up to the rename
 * removes the temporary file. Setting aside is a single rename per candidate name, tried until a
 * free name is found.
 */
#include "atomic_file.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kit/logging/logging.hpp"
#include "kit/private_files.hpp"

namespace cloudapi::kit {

namespace {

constexpr const char* kTarget = "cloudapi::atomic_file";

// Closes the descriptor on every path out of a scope.
class Fd {
public:
    // Takes over the descriptor; a negative one stands for a failed open and is not closed.
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    // Closes now and reports the result; a failing close may mean lost data.
    int close() {
        int rc = ::close(fd_);
        // Forgotten even when the close failed: Linux frees the number either way, and the
        // destructor must not close a descriptor that another thread has since been given.
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

VoidResult write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            // A signal came before anything was written, so the same bytes are tried again.
            if (errno == EINTR) {
                continue;
            }
            return fail(io_error_from_errno(errno, "write"));
        }
        // A write may take fewer bytes than asked: when 4 of 10 are taken, the loop goes on with
        // the last 6.
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Opens a new temporary file beside `path`, never reusing an existing one.
Result<std::filesystem::path> create_temp(const std::filesystem::path& path, int& fd_out) {
    // Shared by all threads, so two writers of one path get different names: process 42 first
    // tries "a.json.tmp.42.0", then "a.json.tmp.42.1" for the next file. A clash is then left to
    // files that were there before, and O_EXCL turns it into EEXIST and another number.
    static std::atomic<unsigned> counter{0};
    const mode_t mode = kPrivateFileMode;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path temp = path;
        temp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            fd_out = fd;
            return temp;
        }
        if (errno != EEXIST) {
            return fail(io_error_from_errno(errno, temp.string()));
        }
    }
    return fail(io_error_from_errno(EEXIST, path.string()));
}

VoidResult write_and_sync(int fd, std::string_view content) {
    if (auto written = write_all(fd, content); !written) {
        return written;
    }
    // Must come before the rename, or a crash could leave the final name on a file whose data
    // never reached the disk.
    if (::fsync(fd) != 0) {
        return fail(io_error_from_errno(errno, "fsync"));
    }
    return {};
}

// A rename changes the folder, not the file, so it is sure to survive a crash only once the folder
// itself is flushed.
VoidResult sync_folder(const std::filesystem::path& folder) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        return fail(io_error_from_errno(errno, folder.string()));
    }
    if (::fsync(dir.get()) != 0) {
        return fail(io_error_from_errno(errno, folder.string()));
    }
    return {};
}

}  // namespace

VoidResult write_file_atomically(const std::filesystem::path& path, std::string_view content) {
    if (!path.has_filename()) {
        return fail(ErrorKind::InvalidInput, "not a file path: " + path.string());
    }
    int raw_fd = -1;
    auto temp = create_temp(path, raw_fd);
    if (!temp) {
        return fail(std::move(temp.error()));
    }
    Fd fd(raw_fd);
    VoidResult written = write_and_sync(fd.get(), content);
    if (written && fd.close() != 0) {
        written = fail(io_error_from_errno(errno, temp->string()));
    }
    if (written && ::rename(temp->c_str(), path.c_str()) != 0) {
        written = fail(io_error_from_errno(errno, path.string()));
    }
    if (!written) {
        ::unlink(temp->c_str());
        return written;
    }
    // A bare name such as "a.json" has an empty parent path and lies in the working directory.
    std::filesystem::path folder = path.parent_path();
    return sync_folder(folder.empty() ? std::filesystem::path(".") : folder);
}

std::optional<std::filesystem::path> set_aside_bad_file(const std::filesystem::path& path) {
    // Enough numbered copies for years of daily breakage; beyond them the
    // file stays where it is rather than replacing a copy.
    constexpr int kMaxCopies = 1000;
    for (int copy = 0; copy < kMaxCopies; ++copy) {
        std::filesystem::path bad = path;
        bad += copy == 0 ? std::string(".bad") : ".bad." + std::to_string(copy);
        // RENAME_NOREPLACE makes the check and the rename one step; testing for the name first
        // would let another process create it in between and lose its copy.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, bad.c_str(), RENAME_NOREPLACE) == 0) {
            return bad;
        }
        // Saved at once, since the calls that build the log message may change errno.
        const int err = errno;
        if (err == EEXIST) {
            continue;
        }
        if (err != ENOENT) {
            TV_ERROR(kTarget, "cannot set aside {}: {}", path.string(),
                     io_error_from_errno(err, bad.string()).display());
        }
        return std::nullopt;
    }
    TV_ERROR(kTarget, "cannot set aside {}: {} earlier copies exist", path.string(), kMaxCopies);
    return std::nullopt;
}

}  // namespace cloudapi::kit
