// Opening the ranged reply of one fetch of a download thread.
#pragma once

#include <cstdint>

#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"
#include "vfs/entry/read_from_url.hpp"
#include "kit/task.hpp"

namespace cloudapi::transfers::download {

using kit::Result;
using kit::Task;
using vfs::entry::Entry;
using vfs::entry::ReaderKind;
using vfs::entry::UrlStream;

// read_from_url without a time-out for the whole request (a fetch may run
// for minutes; stalls are cut by the fetch itself). A corrupted entry is a
// fatal Download error, so that the threads of a file that keeps failing
// end instead of asking again and again. `reader` is who the fetch is for.
Task<Result<UrlStream>> get_url_stream(const Entry& entry, std::uint64_t start,
                                       std::uint64_t length, ReaderKind reader);

}  // namespace cloudapi::transfers::download
