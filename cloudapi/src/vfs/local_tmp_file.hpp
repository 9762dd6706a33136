// The local temporary file attached to an entry of a storage that cannot
// write at an offset: its own entry in the local-folder storage, the byte
// ranges already written into it, and, when it stands in for existing cloud
// content, a shadow of the cloud entry from which unwritten ranges are read.
//
// The shadow shares the state of the entry that holds this file, so it is
// kept weakly: the entry owns the file, never the other way round.
//
// Content model while a shadow is held: a byte in a filled range comes from
// the temporary file; any other byte below the shadow's download size (the
// cloud length when local writing began, lowered when the file is cut
// shorter) comes from the cloud; every byte past it comes from the
// temporary file, which holds zeros there until written. So a file that is
// cut short and grown again never shows its old cloud bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"
#include "kit/cell.hpp"
#include "kit/task.hpp"
#include "vfs/provider/name_taken.hpp"

namespace cloudapi::vfs {

using kit::Cell;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using entry::Entry;
using entry::EntryPtr;
using entry::WeakEntry;
using provider::NameTaken;

// Inclusive (start, end) byte ranges, sorted, neither overlapping nor touching.
using FilledRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
using ByteBuffer = std::vector<std::uint8_t>;

// Reads `length` bytes at `offset` of one entry (a piece of a read through
// the temporary file).
using PieceReader =
    std::function<Task<Result<ByteBuffer>>(const Entry&, std::uint64_t, std::uint64_t)>;

class LocalTmpFile {
public:
    LocalTmpFile(EntryPtr entry, FilledRanges filled, std::optional<Entry> shadow);
    LocalTmpFile(const LocalTmpFile&) = delete;
    LocalTmpFile& operator=(const LocalTmpFile&) = delete;

    // The temporary file as an entry of the local-folder storage.
    const EntryPtr& entry() const { return entry_; }
    // The cloud entry this file stands in for, while its entry lives.
    std::optional<Entry> shadow() const { return shadow_ ? shadow_->lock() : std::nullopt; }
    bool has_shadow() const { return shadow_.has_value(); }

    // An upload begins to read the file: what it stores is the content as
    // of now. Every write and cut counts as it begins and as it ends, so an
    // upload that ends can tell whether the file took bytes it never read.
    void note_upload_reads() { upload_read_at_.set(changes_.load()); }
    // True when the file was written or cut after the last upload noted its
    // read; false when no upload did (what it read is then unknown here).
    bool changed_since_upload_read() const;
    // The completion of an upload lets the file go, unless it was written or
    // cut since the upload read it (false then, and the file stays). One
    // step against every write and cut: one that began before is seen as a
    // change, one that begins after fails with LocationChanged and writes
    // nothing, so that its caller writes again through the entry, which has
    // another copy (or none) by then, instead of into a file about to go.
    bool let_go_unless_changed();

    // A handle closed with its writes in this file and queued its upload.
    void note_committed() { committed_.set(true); }
    // Whether the handle wrote to or cut this file (a try that failed
    // counts): a handle that did neither has nothing of its own to commit.
    bool written_through(std::uint64_t fh) const {
        return writers_.with_read([fh](const std::set<std::uint64_t>& writers) { return writers.contains(fh); });
    }
    // A write, cut or commit of this file failed while it held content that
    // is nowhere else: the file stays, and the next commit reports the
    // failure once (a writer whose writes were cached sees it at close).
    void note_kept_failure() { kept_failure_.set(true); }
    bool take_kept_failure() {
        return kept_failure_.with_write([](bool& failed) { return std::exchange(failed, false); });
    }
    // Whether the file holds content that is nowhere else: it stands in for
    // no cloud content (a new file, or one restored with its pending
    // upload), or content closed into it still waits for its upload. A
    // failed write leaves such a file as it is, with its upload.
    bool holds_unstored_content() const { return !has_shadow() || committed_.get(); }

    // A new version made whole apart and switched in over the content
    // before it (a PUT's body), and the copy it took the place of: handles
    // opened before the switch go on reading the version they opened.
    void note_switched_in() { switched_in_.set(true); }
    bool switched_in() const { return switched_in_.get(); }
    void note_switched_out() { switched_out_.set(true); }
    bool switched_out() const { return switched_out_.get(); }

    // ---- filled ranges -----------------------------------------------------
    // A copy of the filled ranges.
    FilledRanges filled_ranges() const { return filled_.get(); }
    // The filled ranges that meet the inclusive window [first, last], cut to
    // it, and the gaps of the window around them, both ascending. An empty
    // window (last = first - 1) gives two empty lists.
    std::pair<FilledRanges, FilledRanges> filled_and_missing(std::uint64_t first,
                                                             std::uint64_t last) const;
    // Merges the inclusive range [start, end] into the list.
    void add_filled_range(std::uint64_t start, std::uint64_t end);
    // Drops the ranges at or beyond `size` and cuts the last one to end
    // before it.
    void truncate_filled_ranges(std::uint64_t size);

    // ---- content -------------------------------------------------------------
    // Writes into the temporary file; with a shadow, records [offset,
    // offset + data.size() - 1] as filled. The count written, or the error
    // (the ranges unchanged); LocationChanged once the file was let go.
    Task<Result<std::uint64_t>> write_at(std::uint64_t fh, std::span<const std::uint8_t> data,
                                         std::uint64_t offset);
    // Sets the temporary file's length; with a shadow, then cuts the filled
    // ranges and lowers the shadow's download size to `size`.
    // LocationChanged once the file was let go.
    Task<VoidResult> truncate_at(std::uint64_t fh, std::uint64_t size, std::uint32_t flags);
    // `length` bytes at `offset`: without a shadow one piece of the
    // temporary file; with one, the gaps (from the shadow below its download
    // size, from the temporary file past it) and then the filled pieces,
    // each copied to its place. The result is cut to the number of bytes the
    // pieces gave; the first failing piece ends the read.
    Task<Result<ByteBuffer>> read_at(std::uint64_t offset, std::uint64_t length,
                                     const PieceReader& reader) const;

    // ---- life of the file ---------------------------------------------------------
    // Closes the handle on the temporary entry and on the shadow, both
    // always; the first failure.
    Task<VoidResult> close(std::uint64_t fh) const;
    // Empties the filled ranges, closes each handle on the temporary entry
    // (a failure is logged and the next one tried), deletes the temporary
    // file and then, when asked and a shadow is held, the shadow at its
    // storage. The first failing delete is returned.
    Task<VoidResult> remove(std::vector<std::uint64_t> handles, bool delete_shadow);
    // Renames, or moves, the shadow at its storage; success at once without one.
    Task<VoidResult> rename(std::string new_name, NameTaken taken) const;
    Task<VoidResult> move_to(const Entry& new_parent, std::string new_name, NameTaken taken) const;

private:
    EntryPtr entry_;
    Cell<FilledRanges> filled_;
    Cell<bool> committed_;
    Cell<std::set<std::uint64_t>> writers_;
    Cell<bool> kept_failure_;
    Cell<bool> switched_in_;
    Cell<bool> switched_out_;
    std::atomic<std::uint64_t> changes_{0};
    std::atomic<bool> let_go_{false};
    Cell<std::optional<std::uint64_t>> upload_read_at_;
    std::optional<WeakEntry> shadow_;
};

// A temporary file over `local_entry` with a copy of `filled`. With a shadow
// source, the source's download size is first pinned to its current size.
std::shared_ptr<LocalTmpFile> new_local_tmp_file(EntryPtr local_entry, FilledRanges filled,
                                                 std::optional<Entry> shadow_source);

}  // namespace cloudapi::vfs
