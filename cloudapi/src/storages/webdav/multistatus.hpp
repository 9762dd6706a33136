// Reading WebDAV XML replies: the multistatus of a listing, the quota
// properties, and the error document some servers send with a refusal.
// Elements are matched by their local name, whatever prefix the server
// chose for the DAV: namespace. Properties come from the propstat blocks
// whose status is 200 (or that carry no status): servers report the
// properties they lack in a 404 block of empty elements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/core_error.hpp"

namespace cloudapi::storages::webdav {

using kit::Result;

struct DavItem {
    // As the server wrote it: a percent-encoded path or an absolute URL.
    std::string href;
    bool is_dir = false;
    // Unix seconds of getlastmodified; 0 when absent or not an HTTP date.
    std::int64_t modified = 0;
    // getcontentlength; 0 when it is no decimal integer that fits.
    std::optional<std::uint64_t> size;
};

// Every response element in reply order. Fails (the text is the
// WebDavClientError's) when the XML does not parse, when an item carries a
// redirect reference ("redirect not support") or when a file item has no
// length ("content_length not found").
Result<std::vector<DavItem>> parse_listing(std::string_view xml);

struct DavQuota {
    std::int64_t used = 0;
    std::int64_t available = 0;
};

// quota-used-bytes and quota-available-bytes of the first response.
Result<DavQuota> parse_quota(std::string_view xml);

struct DavErrorDocument {
    std::string exception;
    std::string message;
};

// An error element holding exception and message elements; none otherwise.
std::optional<DavErrorDocument> parse_error_document(std::string_view xml);

// Seconds since 1970 of "Sun, 06 Nov 1994 08:49:37 GMT"; none for any other form.
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace cloudapi::storages::webdav
