/*
 * Keeps one append-mode log file open and moves on to a new one when a line carries a later UTC
 * day. open() builds the object and opens the first file, so a caller never holds one whose first
 * open failed. After that write() drives everything: it goes through begin_day() on a day change,
 * or retries open_current() while no file is open. The path comes from folder, prefix and day_, so
 * day_ must be set before open_current() runs.
 */
#include "kit/logging/daily_file.hpp"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>
#include <system_error>

#include <fmt/format.h>

#include "kit/logging/retention.hpp"
#include "kit/private_files.hpp"

namespace cloudapi::kit::logging {

std::string utc_date_text(std::chrono::sys_days day) {
    std::chrono::year_month_day date{day};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

std::string log_file_name(std::string_view prefix, std::chrono::sys_days day) {
    if (prefix.empty())
        return utc_date_text(day) + ".log";
    return fmt::format("{}.{}.log", prefix, utc_date_text(day));
}

DailyLogFile::DailyLogFile(std::filesystem::path folder, std::string prefix,
                           std::chrono::sys_days day)
    : folder_(std::move(folder)), prefix_(std::move(prefix)), day_(day) {}

Result<DailyLogFile> DailyLogFile::open(std::filesystem::path folder, std::string prefix,
                                        std::chrono::system_clock::time_point now) {
    DailyLogFile file(std::move(folder), std::move(prefix),
                      std::chrono::floor<std::chrono::days>(now));
    if (auto opened = file.open_current(); !opened)
        return std::unexpected(std::move(opened.error()));
    return file;
}

std::filesystem::path DailyLogFile::current_path() const {
    return folder_ / log_file_name(prefix_, day_);
}

VoidResult DailyLogFile::open_current() {
    if (auto made = make_private_folders(folder_); !made)
        return std::unexpected(CoreError(made.error().kind(), "create log folder " + made.error().display()));
    auto path = current_path();
    // Only the service's user reads its logs, whatever the umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kPrivateFileMode);
    std::FILE* raw = fd < 0 ? nullptr : ::fdopen(fd, "a");
    if (raw == nullptr) {
        // Saved at once because close() may overwrite errno. A failed fdopen() leaves the
        // descriptor open, so it is closed here; after a successful one the stream owns it.
        const int err = errno;
        if (fd >= 0) ::close(fd);
        return std::unexpected(io_error_from_errno(err, "open log file " + path.string()));
    }
    file_.reset(raw);
    open_failure_reported_ = false;
    return {};
}

void DailyLogFile::begin_day(std::chrono::sys_days day) {
    file_.reset();
    // The day moves on even if the open below fails, so later lines of that day take the retry
    // branch in write() and neither prune again nor repeat the message.
    day_ = day;
    // Runs before the new file is opened and leaves room for it: 10 - 1 = 9 old files plus the new
    // one make 10.
    prune_log_files(folder_, prefix_, kMaxLogFiles - 1);
    if (auto opened = open_current(); !opened) {
        std::fprintf(stderr, "%s\n", opened.error().display().c_str());
        open_failure_reported_ = true;
    }
}

void DailyLogFile::write(std::chrono::system_clock::time_point time, std::string_view line) {
    auto day = std::chrono::floor<std::chrono::days>(time);
    if (day > day_) {
        begin_day(day);
    } else if (!file_) {
        if (auto opened = open_current(); !opened && !open_failure_reported_) {
            std::fprintf(stderr, "%s\n", opened.error().display().c_str());
            open_failure_reported_ = true;
        }
    }
    if (file_)
        std::fwrite(line.data(), 1, line.size(), file_.get());
}

void DailyLogFile::flush() {
    if (file_)
        std::fflush(file_.get());
}

}  // namespace cloudapi::kit::logging
