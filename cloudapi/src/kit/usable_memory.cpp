/*
 * Takes the lower of the physical memory and the cgroup limit, or whichever one is available. Each
 * source gives none when it cannot be read, and the result is computed on the first call and kept
 * for the life of the process.
 */
#include "kit/usable_memory.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

namespace cloudapi::kit {

namespace {

std::optional<std::uint64_t> physical_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    // sysconf reports failure as -1, which must not reach the unsigned casts.
    if (pages <= 0 || page_size <= 0) return std::nullopt;
    // Widened before multiplying, since a 32-bit long would overflow at 1048576 pages of 4096
    // bytes.
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::optional<std::uint64_t> cgroup_limit(const char* file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes_of_memory_max(text);
}

}  // namespace

std::optional<std::uint64_t> bytes_of_memory_max(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole trimmed text: "max", "4096 kB" and values beyond 64 bits all
    // give none.
    if (error != std::errc() || end == text.data() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> usable_memory_bytes() {
    static const std::optional<std::uint64_t> bytes = []() -> std::optional<std::uint64_t> {
        // A v1 hierarchy without a limit shows one far above any machine's
        // memory: the lower of the two is the answer either way.
        auto limit = cgroup_limit("/sys/fs/cgroup/memory.max");
        // Also tried when the v2 file says "max", because no limit and no file both come back as
        // none.
        if (!limit) limit = cgroup_limit("/sys/fs/cgroup/memory/memory.limit_in_bytes");
        const auto physical = physical_memory();
        if (limit && physical) return std::min(*limit, *physical);
        return limit ? limit : physical;
    }();
    return bytes;
}

}  // namespace cloudapi::kit
