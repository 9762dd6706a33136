// The conditional headers of HTTP (If-Match, If-Unmodified-Since,
// If-None-Match, If-Modified-Since) evaluated against the resource's
// current entity tag and modification time, for every method.
#pragma once

#include <cstdint>
#include <optional>

#include "net/http_message.hpp"
#include "net/webdav/dav_fs.hpp"

namespace cloudapi::net::webdav {

// Whether a request carries any of the four headers.
bool has_validators(const Request& request);

// The status the headers call for, in the order of RFC 9110 13.2.2, where
// `current` is the resource's metadata (an error: there is none): 412 for
// a failed If-Match (strong comparison: a weak tag never matches) or
// If-Unmodified-Since; for a matching If-None-Match (weak comparison) 304
// on GET and HEAD, 412 otherwise; 304 for a GET or HEAD not modified since
// If-Modified-Since. Nothing when the request may go on.
std::optional<std::uint16_t> validator_status(const Request& request, const DavResult<DavMetaData>& current);

}  // namespace cloudapi::net::webdav
