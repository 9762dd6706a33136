// The XML bodies of the two PROPFIND requests, byte for byte as servers
// have always been sent them.
#pragma once

#include <string_view>

namespace cloudapi::storages::webdav {

// allprop, for listings and the sign-in check (143 bytes).
inline constexpr std::string_view kListingBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
    "            <D:propfind xmlns:D=\"DAV:\">\n"
    "                <D:allprop/>\n"
    "            </D:propfind>\n"
    "        ";

// The two quota properties (303 bytes).
inline constexpr std::string_view kQuotaBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
    "                        <propfind xmlns=\"DAV:\">\n"
    "                            <prop>\n"
    "                                <quota-available-bytes/>\n"
    "                                <quota-used-bytes/>\n"
    "                            </prop>\n"
    "                        </propfind>";

}  // namespace cloudapi::storages::webdav
