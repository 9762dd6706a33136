// Content digests that storages' upload routines need before or while they
// send a file. They read the entry through the entry layer, so they hash
// exactly the bytes the upload sends (the encrypted form for a file inside
// an encrypted folder), report the bytes processed to the upload's task (a
// paused task pauses the hashing) and keep the result in the entry's hash
// map for later uploads of the same content.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"
#include "kit/task.hpp"

namespace cloudapi::transfers::queue {

using kit::Result;
using kit::Task;
using vfs::entry::EntryPtr;
using vfs::entry::HashKind;

class TransferTask;

// MD5 (HashKind::Md5, 32 lower-case hex digits), SHA-1 (HashKind::Sha1, 40
// lower-case hex digits) or the segment hash (HashKind::PikPakSha1: the
// SHA-1 of the concatenated SHA-1 digests of 256 KiB..2 MiB segments, 40
// upper-case hex digits) of the entry's content. A linked entry's digest is
// computed from the entry it links to and cached on both; a cached digest is
// used unless the entry's hashes were reset.
Task<Result<std::string>> prepare_upload_source(EntryPtr entry, HashKind kind, TransferTask& task);

// The segment size of the segment hash for a file of `size` bytes.
std::uint64_t segment_hash_size(std::uint64_t size);

struct SliceMd5List {
    std::string whole_md5;            // lower-case hex
    std::vector<std::string> slices;  // lower-case hex, one per slice
};

// The whole-file MD5 and the MD5 of every `slice_size` slice.
Task<Result<SliceMd5List>> slice_md5_list(EntryPtr entry, std::uint64_t slice_size, TransferTask& task);

struct SliceMd5Summary {
    std::string whole_md5;  // upper-case hex
    // Upper-case MD5 hex of the slices' upper-case hex digests joined by
    // "\n" when the file is larger than one slice, else the whole MD5.
    std::string slice_md5;
    // Part number (from 1) -> standard Base64 of the slice's 16-byte MD5.
    std::map<std::uint32_t, std::string> part_md5_base64;
};

Task<Result<SliceMd5Summary>> slice_md5_summary(EntryPtr entry, std::uint64_t slice_size,
                                                TransferTask& task);

// The SHA-1 (40 lower-case hex digits) of the bytes [offset, offset + length)
// read with one ranged read straight from the storage; bytes past the end
// are simply not there. Nothing is cached, no progress is reported.
Task<Result<std::string>> sha1_hex_of_range(EntryPtr entry, std::uint64_t offset, std::uint64_t length);

}  // namespace cloudapi::transfers::queue
