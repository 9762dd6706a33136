#include "kit/logging/daily_file.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "kit/logging/retention.hpp"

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
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec)
        return std::unexpected(io_error(ec, "create log folder " + folder_.string()));
    auto path = current_path();
    // "e": the descriptor must not leak into child processes.
    std::FILE* raw = std::fopen(path.c_str(), "ae");
    if (raw == nullptr)
        return std::unexpected(io_error_from_errno(errno, "open log file " + path.string()));
    file_.reset(raw);
    open_failure_reported_ = false;
    return {};
}

void DailyLogFile::begin_day(std::chrono::sys_days day) {
    file_.reset();
    day_ = day;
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
