// Writing into an entry. Storages that cannot write at an offset get a
// local temporary file on the first write or size change: every later write
// and size change of the entry goes there, the unwritten ranges stay
// readable from the cloud copy, and the close path uploads the whole file.
// Writes and size changes through a handle are the file system's
// (write_by_fh in fs/write_and_details.hpp, truncate_by_fh in
// fs/file_handles.hpp).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"
#include "kit/task.hpp"

namespace cloudapi::vfs::entry {

using kit::CoreError;
using kit::Result;
using kit::Task;
using kit::VoidResult;

// The offset that means "append at the current size".
inline constexpr std::uint64_t kAppendOffset = UINT64_MAX;
// The open flags of a temporary file made by a first write: read and
// write, create when missing.
inline constexpr std::uint32_t kLocalTmpFileOpenFlags = 0x102;

// Writes `data` at `offset` and grows the size to the end of the write.
// The count written, or the error (nothing written, size unchanged). Does
// not mark the entry modified.
Task<Result<std::uint64_t>> entry_write(const Entry& entry, std::uint64_t fh,
                                        std::span<const std::uint8_t> data, std::uint64_t offset);

// Sets the entry's length. Does not mark the entry modified.
Task<VoidResult> entry_truncate(const Entry& entry, std::uint64_t fh, std::uint64_t size,
                                std::uint32_t flags);

// After a local change: the first call drops every queued or running upload
// of the entry's id; every call empties the hashes.
void mark_modified(const Entry& entry);

// After a write, cut or commit of the local copy failed. A copy that holds
// content which is nowhere else (see LocalTmpFile::holds_unstored_content)
// stays as the failed step left it, with its upload, as on any file
// system: the failure is only the caller's to report. Any other copy holds
// only an overwrite that failed, while its storage keeps the older
// content whole: see mark_copy_failed.
void mark_write_failed(const Entry& entry, const CoreError& failure);

// The copy is no longer content anyone wrote: it is marked failed (never
// committed or uploaded again) and every queued or running upload of the
// entry's id goes, so that the storage's content shows again once the last
// handle closes. The first failure is kept: the commit of the copy reports
// it (a full disk stays ENOSPC).
void mark_copy_failed(const Entry& entry, const CoreError& failure);

// Keeps a storage's resumable-upload state on the entry; with `save`, the
// queued upload of the entry takes it into its record. Never suspends.
void set_upload_info_string(const Entry& entry, std::string_view text, bool save);

}  // namespace cloudapi::vfs::entry
