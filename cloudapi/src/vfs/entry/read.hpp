// Reading byte ranges of a file entry: the read of an open file
// (`entry_read`, through the downloader's read path) and the read without a
// download session (`read_file_range`, one ranged request per call), and the
// open of a file for reading.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"
#include "vfs/entry/reader_kind.hpp"
#include "kit/task.hpp"

namespace cloudapi::vfs::entry {

using kit::Result;
using kit::Task;
using kit::VoidResult;

// A handle number no open file has (handles count up from 1): a read under
// it finds no descriptor or session of its own and reads the file as a
// file nobody opened.
inline constexpr std::uint64_t kUnopenedHandle = std::numeric_limits<std::uint64_t>::max();

// The time-out of one direct ranged request.
inline constexpr std::chrono::milliseconds kDirectReadTimeout{10000};

// Reads an open file: fails at once for a corrupted entry; an encrypted
// view with a linked plain entry gives the stored (encrypted) form, the
// plain entry read as a copy's read under kUnopenedHandle; a linked
// entry is read instead, as a copy's read (see ReaderKind); a local
// temporary file is read through (the length cut to the size); a decrypted
// view decrypts its stored file, read as a read of `reader`; else the
// downloader's read path.
Task<Result<std::vector<std::uint8_t>>> entry_read(const Entry& entry, std::uint64_t fh,
                                                   std::uint64_t offset, std::uint64_t length,
                                                   ReaderKind reader = ReaderKind::Own);

// The same read written to `dest` (its size is the length asked); the
// count written. A plain or linked cloud file is read straight into it.
// On failure `dest` may hold part of the read.
Task<Result<std::uint64_t>> entry_read_to(const Entry& entry, std::uint64_t fh,
                                          std::uint64_t offset, std::span<std::uint8_t> dest,
                                          ReaderKind reader = ReaderKind::Own);

// Reads a range without a download session, in the same order of cases as
// entry_read, each piece with read_range_direct.
Task<Result<std::vector<std::uint8_t>>> read_file_range(const Entry& entry, std::uint64_t offset,
                                                        std::uint64_t length,
                                                        ReaderKind reader = ReaderKind::Own);

// One entry's range: empty at or past its size, from its in-memory content,
// with one ranged request (10 s) on a storage read over HTTP, else the
// storage's lazy_read.
Task<Result<std::vector<std::uint8_t>>> read_range_direct(const Entry& entry,
                                                          std::uint64_t offset,
                                                          std::uint64_t length,
                                                          ReaderKind reader = ReaderKind::Own);

// Opens a file for reading: refuses a corrupted entry, then opens the
// temporary file's entry and its shadow, or the linked entry, or the entry.
Task<VoidResult> open_entry_for_read(const Entry& entry, std::uint64_t fh, std::uint32_t flags);

}  // namespace cloudapi::vfs::entry
