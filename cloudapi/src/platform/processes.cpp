/*
 * Reads a process's existence, name and resource use from /proc. A usage reading splits the stat
 * text into fields, picks three by number and converts ticks and pages to nanoseconds and bytes.
 * The processor time is a running total, so a percentage needs two readings of the same process
 * and the time between them, which the caller measures.
 */
#include "platform/processes.hpp"

#include <charconv>
#include <filesystem>
#include <vector>

#include <unistd.h>

#include "platform/os_text.hpp"
#include "platform/read_file.hpp"

namespace cloudapi::platform {

using kit::utf8_lossy;

namespace {

std::filesystem::path proc_file(std::uint32_t pid, const char* name) {
    return std::filesystem::path("/proc") / std::to_string(pid) / name;
}

// The fields of /proc/<pid>/stat after the command name, which is in
// parentheses and may itself hold spaces and parentheses. Field 3 of the
// file (the state) is element 0.
std::vector<std::string_view> stat_fields(std::string_view stat) {
    // The elements are views into the caller's text, which must outlive them; read_process_usage
    // keeps that text in a local variable.
    std::vector<std::string_view> fields;
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos) {
        return fields;
    }
    stat.remove_prefix(close + 1);
    while (!stat.empty()) {
        stat = stat.substr(std::min(stat.find_first_not_of(' '), stat.size()));
        const std::size_t end = std::min(stat.find(' '), stat.size());
        if (end > 0) {
            fields.push_back(stat.substr(0, end));
        }
        stat.remove_prefix(end);
    }
    return fields;
}

// Digits must fill the whole text; a sign, a trailing character or an overflow gives nullopt
// instead of a partial value.
std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// 1-based field numbers of proc(5).
constexpr std::size_t kUserTime = 14;
constexpr std::size_t kSystemTime = 15;
constexpr std::size_t kResidentPages = 24;

// Element 0 is field 3, so field 14 is read from index 11. A list too short for the field gives
// nullopt.
std::optional<std::uint64_t> stat_number(const std::vector<std::string_view>& fields,
                                         std::size_t field) {
    const std::size_t index = field - 3;
    return index < fields.size() ? number(fields[index]) : std::nullopt;
}

}  // namespace

// The empty name leaves the path at the process's own directory. With the error_code overload, a
// failed query counts as "does not exist" instead of throwing.
bool process_exists(std::uint32_t pid) {
    std::error_code ec;
    return pid != 0 && std::filesystem::is_directory(proc_file(pid, ""), ec);
}

std::optional<std::string> process_name(std::uint32_t pid) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(proc_file(pid, "exe"), ec);
    if (!ec && exe.has_filename()) {
        return utf8_lossy(exe.filename().native());
    }
    // Reached when the exe link cannot be read, as for kernel threads, which have no executable.
    // The kernel ends this text with a line feed, hence the trimming.
    auto comm = read_whole_file(proc_file(pid, "comm"));
    if (!comm) {
        return std::nullopt;
    }
    return utf8_lossy(trim_white_space(*comm));
}

std::optional<ProcessUsage> read_process_usage(std::uint32_t pid) {
    auto stat = read_whole_file(proc_file(pid, "stat"));
    if (!stat) {
        return std::nullopt;
    }
    const auto fields = stat_fields(*stat);
    const auto user = stat_number(fields, kUserTime);
    const auto system = stat_number(fields, kSystemTime);
    const auto pages = stat_number(fields, kResidentPages);
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    if (!user || !system || !pages || ticks_per_second <= 0) {
        return std::nullopt;
    }
    const auto ticks = static_cast<std::int64_t>(*user + *system);
    ProcessUsage usage;
    // Multiplying before dividing keeps fractions of a second: 250 ticks at 100 per second become
    // 2,500,000,000 ns, or 2.5 s.
    usage.cpu_time = std::chrono::nanoseconds(ticks * 1'000'000'000 / ticks_per_second);
    // The kernel counts resident memory in pages: 1000 pages of 4096 bytes are 4,096,000 bytes.
    usage.memory_bytes = *pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    return usage;
}

double cpu_usage_percent(const ProcessUsage& before, const ProcessUsage& after,
                         std::chrono::nanoseconds elapsed) {
    // Guards the division below against a zero interval. The processor time can go backwards when
    // the id now belongs to a younger process.
    if (elapsed.count() <= 0 || after.cpu_time < before.cpu_time) {
        return 0.0;
    }
    const auto used = after.cpu_time - before.cpu_time;
    // 500 ms of processor time within 1 s gives 50; two processors fully used for that second give
    // 200.
    return 100.0 * static_cast<double>(used.count()) / static_cast<double>(elapsed.count());
}

}  // namespace cloudapi::platform
