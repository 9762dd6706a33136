// The ranged GET of a file's cloud copy, shared by direct reads and the
// downloader's fetches: the link from the entry's download-URL cache,
// request headers, redirects, fresh links after errors, bounded attempts
// and the entry's count of failed reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"
#include "vfs/entry/reader_kind.hpp"
#include "http_client/http_client.hpp"
#include "kit/task.hpp"

namespace cloudapi::vfs::entry {

using http_client::HttpResponse;
using kit::Result;
using kit::Task;

// Consecutive redirects one read follows before it fails.
inline constexpr unsigned kReadMaxRedirects = 10;

// A reply whose body has not been read, with its "content-range" value.
// Its body holds the asked range from its first byte on (a 200 reply only
// for a range that starts at 0); it may run past the asked end.
struct UrlStream {
    HttpResponse response;
    std::optional<std::string> content_range;
};

// Sends GET for [offset, offset + length - 1] (the end lowered to the
// download size - 1), with `timeout` for the whole request when given.
// A redirect replaces the cached record of the old link by the target and
// is followed without counting an attempt (at most kReadMaxRedirects in a
// row); the authorization header never follows a redirect, and neither do
// cookies when the target is another origin (a move from https to http
// included). A failed attempt is an error status, a reply that does not
// carry the asked range (another first byte, a length that disagrees with
// its Content-Range, a whole file for a range that does not start at 0) or
// a reply that is neither a success nor a redirect; it is retried after
// 100 ms (doubling after each 5xx, 408 or 429), with a fresh link and fresh
// headers after a 404 or a wrong range (and from the second failure on for
// storages that ask for it). A 404 on a link just fetched afresh, or a 416,
// tells that the storage holds other content than the entry: the entry is
// listed afresh (refresh_from_storage) and the read ends at once, NotFound
// for a 404, else FatalError "file length not match ..."; that counts
// against the file only while the listing still shows the entry as it was.
// After DOWNLOAD_FILE_RETRY_TIMES failed attempts the read gives up: for
// the file's own reader the entry's failed-read count goes up (past the
// limit the entry is marked corrupted) unless every attempt met a busy
// storage (5xx, 408, 429); a copy's read leaves it alone; the last error
// comes back after 1 s. A request that cannot be sent fails at once.
// `length` must be at least 1.
Task<Result<UrlStream>> read_from_url(const Entry& entry, std::uint64_t offset,
                                      std::uint64_t length,
                                      std::optional<std::chrono::milliseconds> timeout,
                                      ReaderKind reader = ReaderKind::Own);

// The bytes [offset, offset + length) of the cloud copy: empty at or past
// the entry's size or its download size; else one read_from_url whose body
// is read while it streams, up to the asked length. A reply whose
// Content-Range names another file length ends as a 416 does above. A
// shorter body is returned as it is. A read that gives bytes clears the entry's failed-read
// count.
Task<Result<std::vector<std::uint8_t>>> read_bytes_from_url(
    const Entry& entry, std::uint64_t offset, std::uint64_t length,
    std::optional<std::chrono::milliseconds> timeout, ReaderKind reader = ReaderKind::Own);

// "scheme://host:port" of an absolute http(s) URL, lower-case, the default
// port filled in; empty when the URL cannot be parsed.
std::string url_origin(std::string_view url);

}  // namespace cloudapi::vfs::entry
