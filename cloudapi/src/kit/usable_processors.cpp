/*
 * Starts from the processors the scheduler allows and lowers that count to the cgroup's CPU quota
 * when there is one. The first call fixes the result, so later changes to the affinity or quota
 * are not seen.
 */
#include "kit/usable_processors.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <sched.h>

namespace cloudapi::kit {

namespace {

// Consumes the number from the caller's view, so a second call reads the next field.
std::optional<unsigned long long> read_number(std::string_view& text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

unsigned affinity_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    // Used when the mask cannot be read, for instance because the kernel's is larger than
    // cpu_set_t; hardware_concurrency() may itself return 0.
    return std::max(1u, std::thread::hardware_concurrency());
}

std::optional<unsigned> cgroup_quota() {
    std::ifstream in("/sys/fs/cgroup/cpu.max");
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return processors_of_cpu_max(text);
}

}  // namespace

std::optional<unsigned> processors_of_cpu_max(std::string_view text) {
    auto quota = read_number(text);
    // "max" has no leading digits, so an unlimited quota ends here.
    if (!quota) return std::nullopt;
    auto period = read_number(text);
    if (!period || *period == 0 || *quota == 0) return std::nullopt;
    // Rounds up, so a fraction counts as a full processor: "150000 100000" gives 249999 / 100000 =
    // 2.
    const unsigned long long whole = (*quota + *period - 1) / *period;
    // Capped at 65536 before narrowing, so a huge quota cannot wrap to a small count.
    return static_cast<unsigned>(std::min<unsigned long long>(whole, 1u << 16));
}

unsigned usable_processor_count() {
    static const unsigned count = [] {
        unsigned processors = affinity_count();
        if (const auto quota = cgroup_quota()) processors = std::min(processors, *quota);
        return std::max(1u, processors);
    }();
    return count;
}

}  // namespace cloudapi::kit
