// How many processors this process may run on: the machine's count is
// often far more than a container or `taskset` allows, and workers beyond
// the allowed processors only fight over them.
#pragma once

#include <optional>
#include <string_view>

namespace cloudapi::kit {

// Processors of the affinity mask, lowered to the cgroup's CPU quota where
// one is set (rounded up); at least 1. Read once.
unsigned usable_processor_count();

// The quota of a cgroup v2 "cpu.max" text ("<quota> <period>", or "max
// <period>" for none) in whole processors, rounded up; none when there is
// no quota or the text does not read.
std::optional<unsigned> processors_of_cpu_max(std::string_view text);

}  // namespace cloudapi::kit
