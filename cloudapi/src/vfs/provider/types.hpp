// Plain records that storages hand out through the storage interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/filetime.hpp"

namespace cloudapi::vfs::provider {

using kit::FileTime;

// An account's space figures in bytes.
struct SpaceInfo {
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    std::uint64_t free = 0;

    bool operator==(const SpaceInfo&) const = default;
};

// One membership of an account, as its provider names it.
struct CloudMembership {
    std::string name;
    std::string level;
    std::optional<FileTime> expire_time;

    bool operator==(const CloudMembership&) const = default;
};

// A link to a file's content, read with ranged GET requests.
struct DownloadUrl {
    std::string url;
    // Cookie values that must accompany requests for this URL.
    std::vector<std::string> cookies;
    // Until when the link may be used, when the storage knows it.
    std::optional<FileTime> expire_time;

    bool operator==(const DownloadUrl&) const = default;
};

// Statistics of a file or folder as its storage reports them.
struct FileDetailProperties {
    std::uint64_t file_count = 0;
    std::uint64_t folder_count = 0;
    std::uint64_t total_size = 0;
    // A flag no storage sets so far.
    bool reserved_flag = false;
    bool is_marked = false;
    // The item's location as the storage names it.
    std::string path;

    bool operator==(const FileDetailProperties&) const = default;
};

enum class OfflineFileStatus : std::uint8_t {
    Failed = 0,
    Waiting = 1,
    Downloading = 2,
    Finished = 3,
    Unknown = 4,
};

// One offline (cloud download) task.
struct OfflineFile {
    std::string info_hash;
    // The id of the folder that receives the download.
    std::string folder_id;
    std::string name;
    std::string url;
    std::optional<std::string> file_id;
    std::uint64_t add_time = 0;
    std::uint64_t size = 0;
    double percent_done = 0.0;
    std::int64_t reserved = 0;
    OfflineFileStatus status = OfflineFileStatus::Unknown;

    bool operator==(const OfflineFile&) const = default;
};

// One page of offline tasks with the paging and quota figures of the storage.
struct OfflineFileList {
    std::vector<OfflineFile> files;
    std::int32_t page = 0;
    std::int32_t page_count = 0;
    std::int32_t page_file_count = 0;
    std::int32_t total_count = 0;
    std::int32_t quota_count = 0;
    std::int32_t quota_surplus = 0;

    bool operator==(const OfflineFileList&) const = default;
};

// What applying an account's cloud events changed in the cached tree.
struct CloudEventsResult {
    std::uint64_t created = 0;
    std::uint64_t deleted = 0;
    std::uint64_t renamed = 0;

    bool operator==(const CloudEventsResult&) const = default;
};

}  // namespace cloudapi::vfs::provider
