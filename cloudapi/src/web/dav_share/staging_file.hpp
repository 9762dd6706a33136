// The file a PUT body is received into before it replaces anything: in the
// temporary-file folder (`temp_file_location`), named "<uuid>.davput",
// readable by the service's user only, and removed when the object goes,
// however the PUT ended. Those a stopped process left behind are swept at
// the next start. Every call but the sweep's task is blocking file work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::web::dav_share {

using kit::Result;
using kit::Task;
using kit::VoidResult;

inline constexpr std::string_view kStagingFileSuffix = ".davput";

class StagingFile {
public:
    // A new empty staging file in `folder` (made when missing).
    // InsufficientStorage when the disk is full.
    static Result<std::shared_ptr<StagingFile>> create(const std::filesystem::path& folder);

    StagingFile(const StagingFile&) = delete;
    StagingFile& operator=(const StagingFile&) = delete;
    ~StagingFile();

    // Appends `pieces` in order; on a failure the file is not to be used any
    // more. InsufficientStorage when the disk is full.
    VoidResult append(std::span<const std::string> pieces);
    // Up to `count` bytes from `offset`; empty at the end.
    Result<std::string> read_at(std::uint64_t offset, std::size_t count) const;

    std::uint64_t size() const { return size_; }
    const std::filesystem::path& path() const { return path_; }

private:
    StagingFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

    std::filesystem::path path_;
    int fd_;
    std::uint64_t size_ = 0;
};

// Removes the staging files of the temporary-file folder from before this
// process started, on the blocking pool; logs how many went.
Task<void> sweep_staging_files();

}  // namespace cloudapi::web::dav_share
