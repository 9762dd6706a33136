// Whether an HTTP/1.x request head says unambiguously where its body ends.
// Beast takes a Transfer-Encoding whose last coding is not "chunked" as "no
// body" and accepts some mixes with Content-Length; a front proxy may read
// the same head differently, so that the body would run as a request of its
// own (request smuggling). Such heads are answered 400 and the connection
// closed (RFC 9112 6.1 and 6.3).
#pragma once

#include "net/header_map.hpp"
#include "net/http_message.hpp"

namespace cloudapi::net {

// True when the head's body framing is one we read exactly as sent: no
// Transfer-Encoding, or (HTTP/1.1 only) one Transfer-Encoding field of
// exactly "chunked" and no Content-Length. Codings we do not decode (gzip)
// and "identity" are refused too. Content-Length itself Beast checks (a
// number, equal values when repeated).
bool request_framing_is_sound(const HeaderMap& headers, HttpVersion version);

}  // namespace cloudapi::net
