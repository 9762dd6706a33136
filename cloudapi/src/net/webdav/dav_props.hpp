// The live properties of a resource and the XML the engine answers with:
// one multistatus response per resource for PROPFIND, and the
// lockdiscovery of LOCK answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/webdav/dav_fs.hpp"
#include "net/webdav/dav_xml.hpp"
#include "net/webdav/lock_table.hpp"

namespace cloudapi::net::webdav {

inline constexpr std::string_view kMultistatusOpen =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">";
inline constexpr std::string_view kMultistatusClose = "</D:multistatus>\n";

// True for the quota properties, which are sent only when asked for by name.
bool is_quota_property(const PropName& name);

// One <D:response> of a PROPFIND answer. `quota` is used only when the
// request names a quota property; without it those are not found.
std::string propfind_response(std::string_view href, const DavMetaData& meta,
                              const PropfindRequest& request, const std::vector<DavLock>& locks,
                              std::string_view prefix, const std::optional<DavQuota>& quota);

// One <D:response> of a PROPPATCH answer: every property named fails with
// 403 (properties here cannot be changed).
std::string proppatch_response(std::string_view href, const std::vector<PropName>& names);

// <D:lockdiscovery> with one activelock per lock.
std::string lockdiscovery_xml(const std::vector<DavLock>& locks, std::string_view prefix);

// The name of an element in an answer, with its namespace declared on it
// unless it is DAV: (written "D:").
std::string element_open(const PropName& name, bool empty);
std::string element_close(const PropName& name);

}  // namespace cloudapi::net::webdav
