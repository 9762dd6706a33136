// Directory buffers: the listing of one open folder, filled once and then
// read page by page. Entries are kept sorted by name (ordinal UTF-16 order,
// case-sensitive); a read continues after a marker, the name of the last
// entry the caller received, so pages never repeat or skip an entry. From
// acquire to release one filler owns the buffer (possibly moving between
// threads); reads wait for the fill to end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drives/fuse_host/ntstatus.hpp"
#include "drives/fuse_host/records.hpp"

namespace cloudapi::drives::fuse_host {

class DirectoryBuffer;

// True when the caller must fill the buffer: it is new, was never filled or
// `reset` asks for a fresh listing; the buffer is then emptied and held for
// writing until release. False when it holds a listing already. The buffer
// is created on first use.
bool acquire_directory_buffer(DirectoryBuffer*& buffer, bool reset, std::uint32_t capacity_hint,
                              NTSTATUS* result);

// Adds one entry (a DirInfo followed by its name, Size counting both).
// False with *result set when the entry is malformed.
bool fill_directory_buffer(DirectoryBuffer*& buffer, const DirInfo* info, NTSTATUS* result);

// Sorts the entries and gives up the writer lock.
void release_directory_buffer(DirectoryBuffer*& buffer);

// Copies the entries after `marker` (all of them for a null marker), each
// aligned to 8 bytes, while they fit into `length` bytes; when every
// remaining entry fit and two bytes are left, an end record (Size 0)
// follows. *transferred is the number of bytes placed.
void read_directory_buffer(DirectoryBuffer*& buffer, const char16_t* marker, void* out,
                           std::uint32_t length, std::uint32_t* transferred);

// Frees the buffer and sets the pointer to null.
void delete_directory_buffer(DirectoryBuffer*& buffer);

// Adds one record to a caller's buffer at *offset (8-byte aligned); a null
// info adds the end record. False when it does not fit.
bool add_dir_info(const DirInfo* info, void* out, std::uint32_t length, std::uint32_t* offset);

}  // namespace cloudapi::drives::fuse_host
