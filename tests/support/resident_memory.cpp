/*
 * Scans the kernel's status text for one process.
 */
#include "support/resident_memory.hpp"

#include <fstream>
#include <string>

namespace cloudapi::testing {

std::size_t resident_bytes_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // stoull skips the padding and stops at the unit, so "VmRSS: 2048 kB" gives 2048 * 1024 =
        // 2097152.
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

}  // namespace cloudapi::testing
