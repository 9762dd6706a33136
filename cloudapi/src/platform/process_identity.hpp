// Who a process is, for the black list and the operation log: the thread
// group (process) of a requesting thread, the process's start time (so
// that a reused process id is told apart) and its executable path. Read
// from /proc; the executable only from /proc/<pid>/exe, never from the name
// a process may give itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace cloudapi::platform {

// The process (thread-group id) of a thread, from /proc/<tid>/status;
// absent when the thread is gone.
std::optional<std::uint32_t> thread_group_id(std::uint32_t tid);

// The process's start time in clock ticks since boot (field 22 of
// /proc/<pid>/stat); absent when there is no such process.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

// The target of /proc/<pid>/exe; absent when it cannot be read.
std::optional<std::string> process_executable_path(std::uint32_t pid);

}  // namespace cloudapi::platform
