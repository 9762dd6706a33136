// The local temporary file attached to an entry of a storage that cannot
// write at an offset: its own entry in the local-folder storage, the byte
// ranges already written into it, and, when it stands in for existing cloud
// content, a shadow of the cloud entry from which unwritten ranges are read.
//
// The shadow shares the state of the entry that holds this file, so it is
// kept weakly: the entry owns the file, never the other way round.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "entry.hpp"
#include "util/cell.hpp"

namespace cloudapi {

// Inclusive (start, end) byte ranges, sorted, neither overlapping nor touching.
using FilledRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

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
    // A copy of the filled ranges.
    FilledRanges filled_ranges() const { return filled_.get(); }

private:
    EntryPtr entry_;
    Cell<FilledRanges> filled_;
    std::optional<WeakEntry> shadow_;
};

}  // namespace cloudapi
