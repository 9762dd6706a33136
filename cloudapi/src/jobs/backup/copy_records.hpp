// What a backup copied to its destinations: per destination file, the
// source's size and write time read before the copy started. A file is
// copied again when its source differs from that record, whatever the
// destination's own write time says (most storages cannot set it).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/backup/records.hpp"

namespace cloudapi::jobs::backup {

// Whether a source file must be copied over the destination file that
// holds its name. `known` is the destination file's record (or that of the
// copy under way). Without one, the old test decides: same size and a
// source not written after the destination file is the same file.
bool source_differs(const std::optional<CopiedFrom>& known, const CopiedFrom& source,
                    std::uint64_t existing_size, FileTime existing_write_time);

// The record of a destination file of the backup whose source is `source`:
// that of a copy queued and not yet ended, else that of the last copy.
// `copy_queued` says whether the transfer queue still holds a copy to the
// file; the reading of one that left without ending (removed from the
// queue) is dropped.
std::optional<CopiedFrom> known_copy(std::string_view source, std::string_view dest_file, bool copy_queued);

// The destination file holds `from` (a copy ended, or the old test found it
// the same).
void record_copied(std::string_view source, std::string_view dest_file, CopiedFrom from);
// A copy to `dest_file` was queued from a source that read as `from`.
// `replaced`: the new copy took the place of any queued before (whose job
// was stopped); otherwise a copy already queued there was kept, and so is
// its earlier reading, which can only cause one copy more, never one less.
void record_copying(std::string_view source, std::string_view dest_file, CopiedFrom from, bool replaced);
// The copy to `dest_file` ended; `finished`: it holds what was queued.
void end_copying(std::string_view source, std::string_view dest_file, bool finished);

// The records at or below `dest_path` are forgotten (deleted there) or
// moved to `to` (renamed there); copies that gave up there are no longer
// shown.
void forget_copied(std::string_view source, std::string_view dest_path);
void move_copied(std::string_view source, std::string_view dest_path, std::string_view to);

// Whether the source file `path` is refused (`why` set) or may be copied
// again (`why` empty); a refused one is shown once in the status.
void note_refused_source(std::string_view source, std::string_view path, std::string why);

// The destination files at or below `dest_root` that this backup copied.
std::vector<std::string> copied_below(std::string_view source, std::string_view dest_root);

}  // namespace cloudapi::jobs::backup
