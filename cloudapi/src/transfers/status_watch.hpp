// The process-wide status channel: the latest fact about the service's
// background work (unfinished folder-copy tasks, active downloads, upload
// queue changes, self-update progress). Senders replace the value and never
// wait; each push subscriber reads the newest value when it wakes, so values
// replaced before it looked are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "transfers/queue/transfer_task.hpp"
#include "kit/watch.hpp"

namespace cloudapi::transfers {

using kit::WatchReceiver;
using queue::UploadFileRow;

// The channel's initial value; never reported.
struct StatusIdle {
    bool operator==(const StatusIdle&) const = default;
};

struct SystemTaskCountStatus {
    std::uint64_t count = 0;
    bool operator==(const SystemTaskCountStatus&) const = default;
};

struct DownloaderCountStatus {
    std::uint32_t count = 0;
    bool operator==(const DownloaderCountStatus&) const = default;
};

// Rows of the upload tasks concerned and the queue's task count after the
// change.
struct UploadTasksStatus {
    std::vector<UploadFileRow> rows;
    std::uint64_t total = 0;
    bool operator==(const UploadTasksStatus&) const = default;
};

struct UpdateStatus {
    std::optional<std::string> version;
    std::optional<std::string> message;
    std::uint8_t state = 0;
    bool operator==(const UpdateStatus&) const = default;
};

using StatusUpdate = std::variant<StatusIdle, SystemTaskCountStatus, DownloaderCountStatus,
                                  UploadTasksStatus, UpdateStatus>;

// Replaces the channel's value.
void send_status(StatusUpdate update);

// A receiver that starts at the channel's first version: when anything was
// sent since start-up, its first wait finds the newest value at once.
WatchReceiver<StatusUpdate> subscribe_status_watch();

// The newest value.
StatusUpdate current_status();

}  // namespace cloudapi::transfers
