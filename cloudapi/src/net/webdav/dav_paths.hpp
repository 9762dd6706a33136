// Paths of the WebDAV engine: from a request target or a Destination header
// to the decoded path below the prefix, the hrefs written into answers, and
// the few path relations the locking rules need.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cloudapi::net::webdav {

// The decoded path below `prefix` ("/dav") of a request path ("/dav/a%20b"
// gives "/a b"; "/dav" and "/dav/" give "/"). Absent when the path is not
// under the prefix, an escape is broken, the text is not UTF-8, or a
// segment is "." or ".." or holds NUL: such a path names nothing here.
std::optional<std::string> dav_path_of(std::string_view request_path, std::string_view prefix);

// The path part of a Destination value, which is an absolute URI
// ("http://host/dav/x") or an absolute path ("/dav/x"); query and fragment
// dropped. Absent when there is no path.
std::optional<std::string_view> destination_request_path(std::string_view value);

// Whether a Destination value names this server: an absolute path always
// does; an absolute URI does when its host and port are the request's own,
// or when both hosts are this machine's loopback names (localhost,
// 127.0.0.0/8, [::1]) on the same port. The request's own are those of
// `host_header`; a Host without a port stands for the scheme's default port
// (by `tls`) or `arrived_port`, the port the request came in on.
bool destination_on_this_host(std::string_view value, std::string_view host_header, bool tls,
                              std::uint16_t arrived_port);

// `path` without its trailing "/" ("/" stays "/").
std::string normalized(std::string_view path);

// The parent of a normalized path; "/" for the root's children, absent for
// the root.
std::optional<std::string> parent_path(std::string_view path);

// True when `path` is `ancestor` or lies below it (both normalized).
bool is_at_or_below(std::string_view path, std::string_view ancestor);

// `path` joined with one more name.
std::string child_path(std::string_view path, std::string_view name);

// The href of a path: prefix + the path percent-encoded (letters, digits,
// "-._~" and "/" stay as they are), with a trailing "/" for a collection.
std::string href_of(std::string_view prefix, std::string_view path, bool collection);

}  // namespace cloudapi::net::webdav
