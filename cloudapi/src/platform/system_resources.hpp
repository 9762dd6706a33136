// Processors and disk space of this machine.
#pragma once

#include <cstdint>
#include <filesystem>

#include "kit/core_error.hpp"

namespace cloudapi::platform {

using kit::Result;

// Logical processors online; at least 1.
unsigned logical_processor_count();

struct DiskSpace {
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;       // free on the volume
    std::uint64_t available_bytes = 0;  // free to this (unprivileged) caller
};

// The space of the volume that holds `path`.
Result<DiskSpace> disk_space(const std::filesystem::path& path);

}  // namespace cloudapi::platform
