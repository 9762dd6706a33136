// A log file per UTC day in one folder: "{date}.log" without a prefix,
// "{prefix}.{date}.log" with one. Lines go to the file of the day they carry;
// the first line after midnight UTC begins the next file, and beginning a
// file prunes the folder to the sink's last files. Not thread-safe: one
// writer thread owns it.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kit/core_error.hpp"

namespace cloudapi::kit::logging {

// Files a sink keeps, the new one included.
inline constexpr std::size_t kMaxLogFiles = 10;

// "YYYY-MM-DD" of the UTC day.
std::string utc_date_text(std::chrono::sys_days day);

// The file name of `prefix`'s log for `day`.
std::string log_file_name(std::string_view prefix, std::chrono::sys_days day);

class DailyLogFile {
public:
    // Creates the folder (with missing parents) and opens the file of `now`'s
    // UTC day for appending. Nothing is pruned here.
    static Result<DailyLogFile> open(std::filesystem::path folder, std::string prefix,
                                     std::chrono::system_clock::time_point now);

    // Appends `line` to the file of `time`'s UTC day, beginning that file
    // first when the day is later than the current one (a line stamped a
    // little earlier than the current day stays in the current file). A line
    // that cannot be written is lost.
    void write(std::chrono::system_clock::time_point time, std::string_view line);

    void flush();

    std::filesystem::path current_path() const;

private:
    struct FileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };

    DailyLogFile(std::filesystem::path folder, std::string prefix, std::chrono::sys_days day);

    VoidResult open_current();
    void begin_day(std::chrono::sys_days day);

    std::filesystem::path folder_;
    std::string prefix_;
    std::chrono::sys_days day_;
    std::unique_ptr<std::FILE, FileCloser> file_;
    // Set after a failed open has been reported, so a broken folder yields one
    // message per day rather than one per line.
    bool open_failure_reported_ = false;
};

}  // namespace cloudapi::kit::logging
