// The process on whose behalf a file operation runs. Requests of a mounted
// drive carry the id of the requesting process and no label; work that the
// program does for itself (its API, WebDAV and web clients, the upload
// queue, backups, folder copies) carries the program's own id and a label
// naming where it came from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace cloudapi::vfs::fs {

struct ProcessInfo {
    std::uint32_t pid = 0;
    std::optional<std::string> extra_info;

    bool operator==(const ProcessInfo&) const = default;
};

// The program's own process id with the label ("GRPC Client", "WebDAV
// Client", "WebClient", "upload", "Backup", ...).
ProcessInfo new_process_info(std::string label);

// "1234" without a label, "1234(GRPC Client)" with one.
std::string display_text(const ProcessInfo& process);

// ProcessInfo { pid: 1234, extra_info: Some("GRPC Client") } (None without
// a label).
std::string debug_text(const ProcessInfo& process);

}  // namespace cloudapi::vfs::fs
