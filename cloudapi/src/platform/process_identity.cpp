/*
 * Answers questions about a process from its entry under /proc, giving nullopt when the entry
 * cannot be read or does not hold the expected text. The thread group id found for a thread is the
 * process id that the start time and executable lookups take. Nothing is cached, so two calls with
 * the same id may describe different processes if the id is reused in between.
 */
#include "platform/process_identity.hpp"

#include <charconv>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/read_file.hpp"

namespace cloudapi::platform {

namespace {

std::filesystem::path proc_entry(std::uint32_t pid, const char* name) {
    return std::filesystem::path("/proc") / std::to_string(pid) / name;
}

// The whole text must be one number: "123" gives 123, while "123x", an empty text or a value too
// large for T gives nullopt.
template <class T>
std::optional<T> parse_number(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// 1-based field number of the start time in /proc/<pid>/stat.
constexpr std::size_t kStartTimeField = 22;

}  // namespace

std::optional<std::uint32_t> thread_group_id(std::uint32_t tid) {
    auto status = read_whole_file(proc_entry(tid, "status"));
    if (!status) return std::nullopt;
    std::string_view text = *status;
    // The leading line feed ties the match to the start of a line.
    constexpr std::string_view kKey = "\nTgid:";
    const std::size_t at = text.find(kKey);
    if (at == std::string_view::npos) return std::nullopt;
    text.remove_prefix(at + kKey.size());
    // A search that finds nothing returns npos; std::min turns it into the text's length, since
    // removing more than that is undefined.
    text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
    return parse_number<std::uint32_t>(text.substr(0, text.find('\n')));
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
    auto stat = read_whole_file(proc_entry(pid, "stat"));
    if (!stat) return std::nullopt;
    // The command name (field 2) is in parentheses and may hold spaces and
    // parentheses itself: count fields from the last ')'.
    std::string_view text = *stat;
    const std::size_t close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    text.remove_prefix(close + 1);
    // Field 2 is the name just cut off, so the first word after it counts as 3 and the twentieth
    // as 22.
    std::size_t field = 2;
    while (!text.empty()) {
        text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
        const std::size_t end = std::min(text.find(' '), text.size());
        if (end == 0) break;
        if (++field == kStartTimeField) return parse_number<std::uint64_t>(text.substr(0, end));
        text.remove_prefix(end);
    }
    return std::nullopt;
}

std::optional<std::string> process_executable_path(std::uint32_t pid) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(proc_entry(pid, "exe"), error);
    if (error) return std::nullopt;
    return target.string();
}

}  // namespace cloudapi::platform
