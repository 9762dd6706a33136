/*
 * Serves the reads, the size and the close of a handle whose file may have had a new version
 * switched in since the open. The read and the size both ask first whether that happened: if not,
 * they go to the entry as it is now; if so, they go by the copy and the size kept in the handle's
 * row. Letting go closes a switched-out copy and removes it when no row in the handle table still
 * points at it.
 */
#include "vfs/entry/opened_version.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "kit/logging/logging.hpp"
#include "kit/text_forms.hpp"
#include "vfs/entry/download_source.hpp"
#include "vfs/entry/read.hpp"
#include "vfs/local_tmp_file.hpp"
#include "vfs/entry/log_target.hpp"

namespace cloudapi::vfs::entry {

using kit::Result;
using kit::Task;

namespace {


// Whether the content the row opened is no longer the entry's: a version
// was switched in over it since.
bool opened_version_replaced(const OpenFile& row) {
    const auto current = row.entry->get_local_entry();
    const auto& opened = row.opened_copy;
    // Also equal when both are null: no local copy at the open and none now.
    if (current == opened) return false;
    // A mere difference is not enough: the end of an upload detaches the local copy too, and such
    // a handle goes on with the entry.
    return (current && current->switched_in()) || (opened && opened->switched_out());
}

}  // namespace

Task<Result<std::uint64_t>> read_opened_version_to(const OpenFile& row, std::uint64_t fh, std::uint64_t offset,
                                                   std::span<std::uint8_t> dest, ReaderKind kind) {
    if (!opened_version_replaced(row)) co_return co_await entry_read_to(*row.entry, fh, offset, dest, kind);
    if (offset >= row.opened_size) co_return 0;
    // Opened at 100 bytes, offset 90 with room for 4096 leaves 10; the test above keeps the
    // subtraction from wrapping.
    dest = dest.first(static_cast<std::size_t>(std::min<std::uint64_t>(dest.size(), row.opened_size - offset)));
    if (!row.opened_copy) {
        // The storage still holds the version the handle opened until the
        // new one's upload replaces it.
        co_return co_await download_source().read_to(*row.entry, fh, offset, dest, kind);
    }
    const PieceReader reader = [fh, kind](const Entry& piece, std::uint64_t at, std::uint64_t n) {
        return download_source().read(piece, fh, at, n, kind);
    };
    auto bytes = co_await row.opened_copy->read_at(offset, dest.size(), reader);
    if (!bytes) co_return std::unexpected(bytes.error());
    const std::size_t n = std::min(bytes->size(), dest.size());
    std::memcpy(dest.data(), bytes->data(), n);
    co_return n;
}

std::uint64_t opened_version_size(const OpenFile& row) {
    return opened_version_replaced(row) ? row.opened_size : row.entry->get_size();
}

// `row` is a reference used across the awaits, so it must outlive the task.
Task<void> let_go_of_opened_version(const OpenFile& row, std::uint64_t fh) {
    const auto& opened = row.opened_copy;
    if (!opened || !opened->switched_out() || row.entry->get_local_entry() == opened) co_return;
    auto closed = co_await opened->close(fh);
    if (!closed && closed.error().kind() != kit::ErrorKind::NotFound) {
        TV_WARN(kLogTarget, "the replaced local copy of {}: closing handle {} failed {}",
                kit::debug_quoted(row.entry->get_path()), fh, closed.error().diagnostic());
    }
    bool still_read = false;
    // The closed handle's own row would match here if it were still in the table, and the copy
    // would stay.
    fh_table().for_each([&](std::uint64_t, const OpenFile& other) { still_read = still_read || other.opened_copy == opened; });
    if (still_read) co_return;
    std::vector<std::uint64_t> no_handles;
    auto removed = co_await opened->remove(std::move(no_handles), false);
    if (!removed) {
        TV_WARN(kLogTarget, "the replaced local copy of {} was not deleted: {}", kit::debug_quoted(row.entry->get_path()),
                removed.error().diagnostic());
    }
}

}  // namespace cloudapi::vfs::entry
