// The EXIF fields of an image file, read with libexiv2 (which detects the
// container: JPEG, TIFF, PNG, WebP, HEIF, ...) through ranged reads, so
// that only the parts of the file the reader needs are fetched.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <variant>

#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"
#include "vfs/exif/range_io.hpp"
#include "kit/task.hpp"

namespace cloudapi::vfs::exif {

using kit::CoreError;
using kit::Task;
using entry::EntryPtr;

// Tag name (or its numeric form for a tag the reader does not know) ->
// the value as the reader shows it, without surrounding double quotes.
using ExifFields = std::map<std::string, std::string>;

// The reader's own account of data without readable EXIF fields.
struct ReaderFailure {
    std::string text;
};

using ExifOutcome = std::expected<ExifFields, std::variant<CoreError, ReaderFailure>>;

// What one look at a file's EXIF data may fetch: the fields sit near the
// start of every container, and a file with none must not be read whole.
inline constexpr std::uint64_t kExifByteBudget = 16u << 20;

// Blocks the calling thread for the reads: never on a runtime worker.
ExifOutcome read_exif_fields(RangeReader reader, std::uint64_t size, const std::string& name,
                             std::uint64_t budget);

// The fields of a file entry, read with read_file_range on the blocking
// pool, within kExifByteBudget.
Task<ExifOutcome> read_entry_exif(EntryPtr entry);

}  // namespace cloudapi::vfs::exif
