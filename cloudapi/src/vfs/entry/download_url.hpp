// The per-entry cache of download URLs. Each entry keeps the links its
// storage handed out and reuses them while they are valid, so that ranged
// reads seldom wait for a link; one fetch serves a burst of reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vfs/provider/types.hpp"
#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"
#include "kit/filetime.hpp"
#include "kit/task.hpp"

namespace cloudapi::vfs::entry {

using kit::CoreError;
using kit::FileTime;
using kit::Result;
using kit::Task;
using kit::kFileTimeTicksPerSecond;

// A cached link with more validity than this (whole seconds) is reused as it is.
inline constexpr std::uint64_t kDownloadUrlReuseSeconds = 14;
// A stored link keeps the records that are valid at least this long.
inline constexpr FileTime kDownloadUrlKeepTicks = 15 * kFileTimeTicksPerSecond;

// The current wall-clock time of the process clock, as FILETIME.
FileTime download_url_now();

// Whole seconds until the record expires at `now`; 0 once it has expired.
// Only for records with an expire_time.
std::uint64_t remaining_validity(const provider::DownloadUrl& record, FileTime now);

// Drops every record whose expire_time is past or less than 15 s ahead of
// `now`; records without expire_time stay; the order is kept.
void prune_download_urls(std::vector<provider::DownloadUrl>& records, FileTime now);

// The kind Download with this text.
CoreError download_error(std::string text);

// The link for the next ranged request, holding the entry's download-URL
// lock for the whole look-up: the first record without expiry, or the first
// whose running maximum of validity exceeds 14 s, is returned as it is; a
// record with 1 to 14 s left is returned while a background refresh fetches
// a new one; otherwise the storage is asked (fetch_download_url) and its
// failure becomes Download with the failure's display text.
Task<Result<provider::DownloadUrl>> get_download_url_cached(const Entry& entry);

// Asks the entry's storage for a link and stores it (pruning the records
// that expire soon). The storage's error is returned unchanged and the
// cache is left as it was.
Task<Result<provider::DownloadUrl>> fetch_download_url(const Entry& entry);

// Starts one fetch of a new link on the runtime, unless one is running for
// the entry already; its result is dropped.
void refresh_download_url_in_background(const Entry& entry);

}  // namespace cloudapi::vfs::entry
