/*
 * Serves reads, writes and cuts of a file whose content is split between a local temporary file
 * and a cloud entry. A write goes to the temporary file and then marks its range as filled; a read
 * asks which parts of its window are filled and fetches each part from the side that holds it.
 * Writes and cuts also raise a change counter, which the end of an upload compares with the count
 * noted at its read before it lets the file go.
 */
#include "vfs/local_tmp_file.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "vfs/provider/api.hpp"
#include "vfs/entry/close_delete.hpp"
#include "vfs/entry/write.hpp"
#include "kit/logging/logging.hpp"

namespace cloudapi::vfs {

using kit::CoreError;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using entry::Entry;
using entry::EntryPtr;
using entry::close_entry_file;
using entry::close_entry_handle;
using entry::entry_write;

namespace {

constexpr const char* kLogTarget = "cloudapi::local_tmp_file";

// One piece of a read through the file, copied to its place in `buffer`
// (never past its end); the count of bytes it gave.
Task<Result<std::uint64_t>> read_piece(const PieceReader& reader, const Entry& source,
                                       std::uint64_t start, std::uint64_t end,
                                       std::uint64_t offset, ByteBuffer& buffer) {
    // Both ends are inclusive. With offset 100, start 150 and end 199, 50 bytes are wanted and
    // they go to buffer position 50. Callers pass a start that is not below offset, or the
    // position would wrap around.
    const std::uint64_t want = end - start + 1;
    auto piece = co_await reader(source, start, want);
    if (!piece) co_return std::unexpected(piece.error());
    const std::uint64_t at = start - offset;
    const std::uint64_t got =
        std::min<std::uint64_t>({piece->size(), want, buffer.size() - at});
    std::memcpy(buffer.data() + at, piece->data(), got);
    co_return got;
}

}  // namespace

LocalTmpFile::LocalTmpFile(EntryPtr entry, FilledRanges filled, std::optional<Entry> shadow)
    : entry_(std::move(entry)), filled_(std::move(filled)) {
    // Only a weak reference is stored, so after the cloud entry is gone has_shadow() still answers
    // true while shadow() gives nothing. Code that needs the entry must test the result of
    // shadow().
    if (shadow) shadow_.emplace(*shadow);
}

std::pair<FilledRanges, FilledRanges> LocalTmpFile::filled_and_missing(std::uint64_t first,
                                                                       std::uint64_t last) const {
    FilledRanges pieces;
    FilledRanges gaps;
    if (last < first) return {pieces, gaps};
    // With (0, 9) and (20, 29) filled, the window [5, 24] gives the pieces (5, 9) and (20, 24) and
    // the gap (10, 19). `next` is the first byte of the window not yet assigned to either list.
    filled_.with_read([&](const FilledRanges& ranges) {
        std::uint64_t next = first;
        bool done = false;
        for (const auto& [start, end] : ranges) {
            if (end < first) continue;
            if (start > last) break;
            const std::uint64_t cut_start = std::max(start, first);
            const std::uint64_t cut_end = std::min(end, last);
            if (cut_start > next) gaps.emplace_back(next, cut_start - 1);
            pieces.emplace_back(cut_start, cut_end);
            // Stopping here keeps `next` from passing `last`, which would add a reversed gap after
            // the loop, or wrap to 0 when `last` is the largest value.
            if (cut_end == last) {
                done = true;
                break;
            }
            next = cut_end + 1;
        }
        if (!done) gaps.emplace_back(next, last);
    });
    return {std::move(pieces), std::move(gaps)};
}

void LocalTmpFile::add_filled_range(std::uint64_t start, std::uint64_t end) {
    filled_.with_write([&](FilledRanges& ranges) {
        // Adding (10, 44) to (0, 9), (20, 29), (40, 49) first extends (0, 9) to (0, 44), because
        // the two touch, then drops (20, 29) as covered and joins (40, 49), which leaves (0, 49).
        auto at = std::lower_bound(ranges.begin(), ranges.end(), start,
                                   [](const auto& range, std::uint64_t s) { return range.first < s; });
        std::size_t c = static_cast<std::size_t>(at - ranges.begin());
        // The test of c also protects start - 1: for start 0 the search ends at the first range,
        // so c is 0 and the subtraction is never made.
        if (c > 0 && ranges[c - 1].second >= start - 1) {
            --c;
            ranges[c].second = std::max(ranges[c].second, end);
        } else {
            ranges.insert(at, {start, end});
        }
        while (c + 1 < ranges.size()) {
            const auto next = ranges[c + 1];
            if (next.second <= ranges[c].second) {
                ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(c + 1));
                continue;
            }
            // The range reached here ends beyond the merged one. At most this one can be joined,
            // since the range after it neither overlaps nor touches it, so the loop ends either
            // way.
            if (ranges[c].second + 1 >= next.first) {
                ranges[c].second = next.second;
                ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(c + 1));
            }
            break;
        }
    });
}

void LocalTmpFile::truncate_filled_ranges(std::uint64_t size) {
    filled_.with_write([size](FilledRanges& ranges) {
        // For size 0 this empties the list, so size - 1 below cannot wrap. Size 25 turns (0, 9),
        // (20, 29) into (0, 9), (20, 24).
        std::erase_if(ranges, [size](const auto& range) { return range.first >= size; });
        if (!ranges.empty() && ranges.back().second >= size) ranges.back().second = size - 1;
    });
}

bool LocalTmpFile::changed_since_upload_read() const {
    const auto read_at = upload_read_at_.get();
    return read_at && *read_at != changes_.load();
}

bool LocalTmpFile::let_go_unless_changed() {
    // Both sides count first and look second (sequentially consistent), so
    // at least one of them sees the other.
    let_go_.store(true);
    if (!changed_since_upload_read()) return true;
    // The file stays in use, so writes must be admitted again. A write that met the mark in the
    // meantime has already failed with LocationChanged.
    let_go_.store(false);
    return false;
}

namespace {

CoreError let_go_error(const std::string& path) {
    return CoreError(ErrorKind::LocationChanged, "the local copy of " + path + " was let go");
}

}  // namespace

Task<Result<std::uint64_t>> LocalTmpFile::write_at(std::uint64_t fh,
                                                   std::span<const std::uint8_t> data,
                                                   std::uint64_t offset) {
    // Counted before let_go_ is read; the other order would let a write and
    // let_go_unless_changed() miss each other. The second count, after the write, marks a change
    // for an upload that noted its read while the write was under way.
    ++changes_;
    if (let_go_.load()) {
        ++changes_;
        co_return std::unexpected(let_go_error(entry_->get_path()));
    }
    // Recorded before the write is tried, so that a failed try also shows in written_through().
    writers_.with_write([fh](std::set<std::uint64_t>& writers) { writers.insert(fh); });
    auto written = co_await entry_write(*entry_, fh, data, offset);
    ++changes_;
    if (!written) co_return written;
    // Marked only after success, so a failed write leaves its range to be read as before. Four
    // bytes at 10 give (10, 13); empty data is skipped because its end would lie before its start.
    if (has_shadow() && !data.empty()) add_filled_range(offset, offset + data.size() - 1);
    co_return written;
}

Task<VoidResult> LocalTmpFile::truncate_at(std::uint64_t fh, std::uint64_t size,
                                           std::uint32_t flags) {
    const auto storage = entry_->get_api();
    ++changes_;
    if (let_go_.load()) {
        ++changes_;
        co_return std::unexpected(let_go_error(entry_->get_path()));
    }
    writers_.with_write([fh](std::set<std::uint64_t>& writers) { writers.insert(fh); });
    auto cut = co_await storage->truncate(*entry_, fh, size, flags);
    ++changes_;
    if (!cut) co_return cut;
    if (!has_shadow()) co_return cut;
    truncate_filled_ranges(size);
    // The size is only ever lowered. With 100 cloud bytes, a cut to 40 and a growth to 80, the
    // bytes 40 to 79 come from the temporary file and not from the old cloud content.
    if (auto cloud = shadow(); cloud && cloud->get_download_size() > size) {
        cloud->set_download_size(size);
    }
    co_return cut;
}

Task<Result<ByteBuffer>> LocalTmpFile::read_at(std::uint64_t offset, std::uint64_t length,
                                               const PieceReader& reader) const {
    const auto cloud = shadow();
    if (!cloud) co_return co_await reader(*entry_, offset, length);
    // No piece gives bytes past the end of both the local and the cloud
    // data, so the window (and the buffer) stops there.
    const std::uint64_t cloud_end = cloud->get_download_size();
    const std::uint64_t data_end = std::max(entry_->get_size(), cloud_end);
    if (length == 0 || offset >= data_end) co_return ByteBuffer{};
    // The length is limited before it is added, so a huge length cannot overflow. With 150 local
    // bytes, 100 cloud bytes, offset 90 and length 100, last is 149 and the buffer holds 60 bytes.
    const std::uint64_t last = offset + std::min(length, data_end - offset) - 1;
    ByteBuffer buffer(last - offset + 1, 0);
    // Both lists are copies taken now; a write that ends while the pieces are awaited does not
    // change which side they are read from.
    auto [pieces, gaps] = filled_and_missing(offset, last);
    std::uint64_t count = 0;
    for (const auto& [start, end] : gaps) {
        // A gap can cross the end of the cloud data and is then read in two parts: with cloud_end
        // 100, the gap (90, 119) takes 90 to 99 from the cloud and 100 to 119 from the temporary
        // file.
        if (start < cloud_end) {
            auto got = co_await read_piece(reader, *cloud, start, std::min(end, cloud_end - 1),
                                           offset, buffer);
            if (!got) co_return std::unexpected(got.error());
            count += *got;
        }
        if (end >= cloud_end) {
            auto got = co_await read_piece(reader, *entry_, std::max(start, cloud_end), end,
                                           offset, buffer);
            if (!got) co_return std::unexpected(got.error());
            count += *got;
        }
    }
    for (const auto& [start, end] : pieces) {
        auto got = co_await read_piece(reader, *entry_, start, end, offset, buffer);
        if (!got) co_return std::unexpected(got.error());
        count += *got;
    }
    if (count < buffer.size()) buffer.resize(count);
    co_return buffer;
}

Task<VoidResult> LocalTmpFile::close(std::uint64_t fh) const {
    auto closed = co_await close_entry_handle(*entry_, fh);
    if (const auto cloud = shadow()) {
        auto shadow_closed = co_await close_entry_handle(*cloud, fh);
        // The shadow's result counts only when the first close succeeded, so an earlier failure is
        // not overwritten.
        if (closed) closed = shadow_closed;
    }
    co_return closed;
}

Task<VoidResult> LocalTmpFile::remove(std::vector<std::uint64_t> handles, bool delete_shadow) {
    filled_.set({});
    for (const std::uint64_t fh : handles) {
        auto closed = co_await close_entry_file(*entry_, fh);
        if (!closed) {
            TV_WARN(kLogTarget, "close file failed when delete fh={} {}", fh,
                    closed.error().diagnostic());
        }
    }
    const auto storage = entry_->get_api();
    auto deleted = co_await storage->delete_entry(*entry_, true);
    // When the local delete fails, the shadow is left untouched at its storage, even if its
    // deletion was asked for.
    if (!deleted) co_return deleted;
    if (!delete_shadow) co_return deleted;
    if (const auto cloud = shadow()) {
        const auto cloud_storage = cloud->get_api();
        co_return co_await cloud_storage->delete_entry(*cloud, true);
    }
    co_return deleted;
}

Task<VoidResult> LocalTmpFile::rename(std::string new_name, NameTaken taken) const {
    // The temporary file keeps its own name; only the cloud entry is renamed.
    const auto cloud = shadow();
    if (!cloud) co_return VoidResult{};
    const auto storage = cloud->get_api();
    co_return co_await storage->rename_entry(*cloud, std::move(new_name), taken);
}

Task<VoidResult> LocalTmpFile::move_to(const Entry& new_parent, std::string new_name,
                                       NameTaken taken) const {
    const auto cloud = shadow();
    if (!cloud) co_return VoidResult{};
    const auto storage = cloud->get_api();
    co_return co_await storage->move_entry(*cloud, new_parent, std::move(new_name), taken);
}

std::shared_ptr<LocalTmpFile> new_local_tmp_file(EntryPtr local_entry, FilledRanges filled,
                                                 std::optional<Entry> shadow_source) {
    // Pinned before any write through the new file, so that later growth of the entry's size does
    // not make reads ask the cloud for bytes it never had.
    if (shadow_source) shadow_source->set_download_size(shadow_source->get_size());
    return std::make_shared<LocalTmpFile>(std::move(local_entry), std::move(filled),
                                          std::move(shadow_source));
}

}  // namespace cloudapi::vfs
