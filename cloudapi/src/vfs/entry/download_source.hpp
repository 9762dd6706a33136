// Where the reads of an entry stored over HTTP come from: the download
// sessions, one per open cloud file, which live above the tree. The tree
// holds this interface and the transfers install theirs at start-up (see
// vfs/upload_queue.hpp for who installs it when); a call before that is a
// wiring fault of the program and ends it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kit/core_error.hpp"
#include "kit/task.hpp"
#include "vfs/entry/entry.hpp"
#include "vfs/entry/reader_kind.hpp"

namespace cloudapi::vfs::entry {

using kit::Result;
using kit::Task;
using kit::VoidResult;

class DownloadSource {
public:
    virtual ~DownloadSource() = default;

    // Gets the download session of the entry's path with its use count
    // raised, or a new one; fails for an entry that is not a file.
    virtual VoidResult open_session(const Entry& entry) = 0;
    // Lowers the use count of the session of the entry's path, if any.
    virtual void release_session(const Entry& entry) = 0;
    // Takes the session of the entry's path away and stops it, if any.
    virtual void remove_session(const Entry& entry) = 0;
    // Reads `length` bytes at `offset` of an open file, as a read of
    // `reader`.
    virtual Task<Result<std::vector<std::uint8_t>>> read(const Entry& entry, std::uint64_t fh,
                                                         std::uint64_t offset,
                                                         std::uint64_t length,
                                                         ReaderKind reader) = 0;
    // The same read written to `dest`; the count written.
    virtual Task<Result<std::uint64_t>> read_to(const Entry& entry, std::uint64_t fh,
                                                std::uint64_t offset,
                                                std::span<std::uint8_t> dest,
                                                ReaderKind reader) = 0;
};

// The installed source.
DownloadSource& download_source();
// Start-up: installs the source the entries read through; it must outlive
// every call.
void set_download_source(DownloadSource& source);

}  // namespace cloudapi::vfs::entry
