// What a process holds in memory, as the kernel counts it, for tests that
// bound what hostile clients can make the serving process keep.
#pragma once

#include <cstddef>

#include <sys/types.h>

namespace cloudapi::testing {

// Under AddressSanitizer every block is padded and freed memory waits in
// quarantine, so there the resident size says nothing about what is held.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kResidentSizeTellsHeldMemory = false;
#else
inline constexpr bool kResidentSizeTellsHeldMemory = true;
#endif

// VmRSS of /proc/<pid>/status in bytes; 0 when the process is gone.
std::size_t resident_bytes_of(pid_t pid);

}  // namespace cloudapi::testing
