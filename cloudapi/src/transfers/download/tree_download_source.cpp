/*
 * Maps the file tree's session calls onto the process-wide table, where a downloader is looked up
 * by its entry's path. Opening makes sure one exists, releasing lowers its use count, and removing
 * takes it out and stops it. Reads are passed on to the lazy read functions. The object keeps no
 * state of its own.
 */
#include "transfers/download/tree_download_source.hpp"

#include "kit/vpath.hpp"
#include "transfers/download/downloader_table.hpp"

namespace cloudapi::transfers::download {

using kit::Result;
using kit::Task;
using kit::VPath;
using kit::VoidResult;
using vfs::entry::Entry;
using vfs::entry::ReaderKind;

VoidResult TreeDownloadSource::open_session(const Entry& entry) {
    auto downloader = downloaders().get_or_create(entry);
    if (!downloader) return std::unexpected(downloader.error());
    return VoidResult{};
}

void TreeDownloadSource::release_session(const Entry& entry) {
    if (const auto downloader = downloaders().find(VPath(entry.get_path()))) {
        // Lowering the count stops nothing by itself: the reaper ends the downloader once the
        // count is 0 or less and the grace period has passed. An entry without a downloader is
        // passed over.
        downloader->use_count.with_write([](std::int64_t& count) { --count; });
    }
}

void TreeDownloadSource::remove_session(const Entry& entry) {
    // Taken out of the table first and stopped after, so that a later lookup by this path does not
    // get a downloader that is ending.
    if (const auto downloader = downloaders().remove(VPath(entry.get_path()))) {
        stop_downloader(*downloader);
    }
}

Task<Result<std::vector<std::uint8_t>>> TreeDownloadSource::read(const Entry& entry,
                                                                 std::uint64_t fh,
                                                                 std::uint64_t offset,
                                                                 std::uint64_t length,
                                                                 ReaderKind reader) {
    return lazy_read(entry, fh, offset, length, reader);
}

Task<Result<std::uint64_t>> TreeDownloadSource::read_to(const Entry& entry, std::uint64_t fh,
                                                        std::uint64_t offset,
                                                        std::span<std::uint8_t> dest,
                                                        ReaderKind reader) {
    return lazy_read_to(entry, fh, offset, dest, reader);
}

}  // namespace cloudapi::transfers::download
