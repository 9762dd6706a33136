// The download sessions as the file tree reads through them (see
// vfs/entry/download_source.hpp).
#pragma once

#include "vfs/entry/download_source.hpp"

namespace cloudapi::transfers::download {

using kit::Result;
using kit::Task;
using kit::VoidResult;
using vfs::entry::DownloadSource;
using vfs::entry::Entry;
using vfs::entry::ReaderKind;

// Every call goes to the process-wide table of downloaders.
class TreeDownloadSource : public DownloadSource {
public:
    VoidResult open_session(const Entry& entry) override;
    void release_session(const Entry& entry) override;
    void remove_session(const Entry& entry) override;
    Task<Result<std::vector<std::uint8_t>>> read(const Entry& entry, std::uint64_t fh,
                                                 std::uint64_t offset, std::uint64_t length,
                                                 ReaderKind reader) override;
    Task<Result<std::uint64_t>> read_to(const Entry& entry, std::uint64_t fh, std::uint64_t offset,
                                        std::span<std::uint8_t> dest, ReaderKind reader) override;
};

}  // namespace cloudapi::transfers::download
