// What stands behind an entry besides its cloud object: a local temporary
// file restored from a pending upload, a linked entry, the downloader of an
// open file, and the encryption state of its name.
#pragma once

#include <cstdint>
#include <string>

#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"
#include "vfs/local_tmp_file.hpp"
#include "kit/task.hpp"

namespace cloudapi::vfs::entry {

using kit::Task;
using kit::VoidResult;

// Attaches the existing local file at `local_path` (as the local-folder
// storage loads it) with a copy of the filled ranges and no shadow, and
// takes its size; success at once when a temporary file is attached
// already. The storage's error leaves the entry unchanged.
Task<VoidResult> load_local_entry(const Entry& entry, std::string local_path,
                                  FilledRanges filled);

// Links the entry to the entry at `path` (its size becomes that entry's);
// success at once when a link exists. The look-up's error leaves the entry
// unchanged.
Task<VoidResult> link_entry_by_path(const Entry& entry, std::string path);

// Opens the entry at its storage; a file of a storage read over HTTP first
// gets (or shares) the downloader of its path.
Task<VoidResult> open_downloader(const Entry& entry, std::uint64_t fh, std::uint32_t flags);
// Lowers the use count of the downloader of the entry's path.
void release_downloader(const Entry& entry);
// Takes the downloader of the entry's path out of the table and stops it.
void remove_downloader(const Entry& entry);

// 2 unlocked (a crypt context), 1 locked (named "*.tvcrypto" without one), 0 plain.
std::uint8_t encryption_state(const Entry& entry);
// Whether the password of the encrypted folder the entry shows is remembered.
bool is_folder_unlock_saved(const Entry& entry);
// Whether the bytes are read over HTTP (storage kind 1 or 2 of the storage
// that holds them).
bool supports_http_read(const Entry& entry);

// The WebDAV entity tag: the modification time in microseconds since 1970
// in lower-case hexadecimal, preceded by the length in hexadecimal and "-"
// for a file that is not empty.
std::string webdav_etag(const Entry& entry);

}  // namespace cloudapi::vfs::entry
