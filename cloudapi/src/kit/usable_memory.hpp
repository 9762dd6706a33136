// How much memory this process may use: a container's memory limit is often
// far below the machine's memory, and whatever is sized from memory (how
// many connections the web front keeps) must fit the limit, not the machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace cloudapi::kit {

// The machine's physical memory, lowered to the cgroup's memory limit where
// one is set (cgroup v2 "memory.max", else v1 "memory.limit_in_bytes" of the
// process's own cgroup); none when neither can be read. Read once.
std::optional<std::uint64_t> usable_memory_bytes();

// The limit of a cgroup "memory.max" or "memory.limit_in_bytes" text, in
// bytes; none for "max" (no limit) or a text that does not read.
std::optional<std::uint64_t> bytes_of_memory_max(std::string_view text);

}  // namespace cloudapi::kit
