// Facts about running processes, read from /proc.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace cloudapi::platform {

bool process_exists(std::uint32_t pid);

// The file name of the process's executable (from /proc/<pid>/exe, or the
// kernel's short name when the link cannot be read); absent when there is
// no such process.
std::optional<std::string> process_name(std::uint32_t pid);

struct ProcessUsage {
    std::chrono::nanoseconds cpu_time{};  // user + system time so far, all threads
    std::uint64_t memory_bytes = 0;       // resident set size
};

// Absent when there is no such process.
std::optional<ProcessUsage> read_process_usage(std::uint32_t pid);

// Processor use between two readings in percent of one processor (may exceed
// 100 on several processors); 0 for an empty or backwards interval.
double cpu_usage_percent(const ProcessUsage& before, const ProcessUsage& after,
                         std::chrono::nanoseconds elapsed);

}  // namespace cloudapi::platform
