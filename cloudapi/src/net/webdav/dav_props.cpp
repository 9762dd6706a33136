/*
 * Builds the XML fragments that WebDAV answers are made of. A PROPFIND response takes each name
 * through live_of to a row of kLive and on to live_value, then sorts the finished elements into a
 * 200 and a 404 group that propstat wraps. PROPPATCH answers and lock listings are written here
 * too, with the same element and propstat helpers where they fit. Nothing is kept between calls.
 * The "D:" prefix is used without being declared, so the caller must place the result inside an
 * element that binds it, as kMultistatusOpen does.
 */
#include "net/webdav/dav_props.hpp"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "net/webdav/dav_paths.hpp"
#include "net/http/http_date.hpp"
#include "net/http/mime_types.hpp"

namespace cloudapi::net::webdav {

namespace {

// A new live property needs an enumerator here, a row in kLive and a case in live_value.
enum class Live : std::uint8_t {
    CreationDate,
    ContentLength,
    ContentType,
    ETag,
    LastModified,
    ResourceType,
    SupportedLock,
    LockDiscovery,
    QuotaAvailable,
    QuotaUsed,
};

struct LiveProperty {
    Live kind;
    std::string_view name;
    // When set, a directory does not have the property: left out of allprop and propname answers,
    // and 404 when asked for by name.
    bool files_only;
};

// Row order is the order in which allprop and propname answers list the properties.
constexpr LiveProperty kLive[] = {
    {Live::CreationDate, "creationdate", false},
    {Live::ContentLength, "getcontentlength", true}, {Live::ContentType, "getcontenttype", true},
    {Live::ETag, "getetag", false},                {Live::LastModified, "getlastmodified", false},
    {Live::ResourceType, "resourcetype", false},   {Live::SupportedLock, "supportedlock", false},
    {Live::LockDiscovery, "lockdiscovery", false}, {Live::QuotaAvailable, "quota-available-bytes", false},
    {Live::QuotaUsed, "quota-used-bytes", false},
};

// Matches namespace and local name exactly, case included. The pointer refers into kLive, so it
// stays valid for the whole run; null means the name is not a live property.
const LiveProperty* live_of(const PropName& name) {
    if (name.ns != kDavNamespace) return nullptr;
    for (const auto& live : kLive) {
        if (live.name == name.name) return &live;
    }
    return nullptr;
}

// Always in UTC, hence the fixed "Z"; 0 gives 1970-01-01T00:00:00Z. gmtime_r fills the local tm,
// so concurrent calls share no buffer. tm counts years from 1900 and months from 0, which the
// format call corrects.
std::string rfc3339(std::int64_t unix_seconds) {
    std::time_t time = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&time, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Trailing slashes go first, so "/a/b/" gives "b". The loop stops at one character, so "/" ends up
// as an empty name.
std::string last_segment(std::string_view href) {
    while (href.size() > 1 && href.back() == '/') href.remove_suffix(1);
    const auto slash = href.rfind('/');
    return std::string(slash == std::string_view::npos ? href : href.substr(slash + 1));
}

constexpr std::string_view kSupportedLock =
    "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>"
    "<D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>";

// The value of a live property; absent when the resource has none.
std::optional<std::string> live_value(Live kind, std::string_view href, const DavMetaData& meta,
                                      const std::vector<DavLock>& locks, std::string_view prefix,
                                      const std::optional<DavQuota>& quota) {
    switch (kind) {
        case Live::CreationDate: return rfc3339(meta.created);
        case Live::ContentLength: return std::to_string(meta.length);
        case Live::ContentType: {
            const std::string name = last_segment(href);
            return xml_escape(http::content_type_for(name));
        }
        case Live::ETag: return xml_escape(meta.etag());
        case Live::LastModified: return http::format_http_date(meta.modified);
        // A file returns an empty text, not nullopt: the property exists and is written as
        // <D:resourcetype/>, whereas nullopt would report it as not found.
        case Live::ResourceType: return meta.is_dir ? "<D:collection/>" : "";
        case Live::SupportedLock: return std::string(kSupportedLock);
        case Live::LockDiscovery: {
            // Reuses the listing built for LOCK answers and cuts off its wrapper: the first '>'
            // ends the opening tag and the last '<' starts the closing one. Without locks these
            // sit at 16 and 17, the length comes to 0, and the property is written as an empty
            // element.
            std::string xml = lockdiscovery_xml(locks, prefix);
            // The element itself is written by the caller.
            const auto open = xml.find('>');
            const auto close = xml.rfind('<');
            return xml.substr(open + 1, close - open - 1);
        }
        case Live::QuotaAvailable:
            // A quota without a total has no available figure, though its used bytes are still
            // reported below.
            if (!quota || !quota->total) return std::nullopt;
            // Comparing before subtracting keeps the result from falling below zero: total 100
            // with 130 used gives 0.
            return std::to_string(*quota->total > quota->used ? *quota->total - quota->used : 0);
        case Live::QuotaUsed:
            if (!quota) return std::nullopt;
            return std::to_string(quota->used);
    }
    return std::nullopt;
}

// Inserts `body` as it stands, so it must already be markup; `status` carries code and reason, as
// in "200 OK".
std::string propstat(std::string_view body, std::string_view status) {
    return fmt::format("<D:propstat><D:prop>{}</D:prop><D:status>HTTP/1.1 {}</D:status></D:propstat>", body,
                       status);
}

}  // namespace

// Three forms: "D:" for DAV: names, xmlns="" for names without a namespace, and otherwise a "P"
// prefix declared on the element itself. An empty element "a" in "urn:x" becomes <P:a
// xmlns:P="urn:x"/>. The declaration covers just this element, so siblings can bind P to other
// namespaces.
std::string element_open(const PropName& name, bool empty) {
    const std::string_view end = empty ? "/>" : ">";
    if (name.ns == kDavNamespace) return fmt::format("<D:{}{}", name.name, end);
    if (name.ns.empty()) return fmt::format("<{} xmlns=\"\"{}", name.name, end);
    return fmt::format("<P:{} xmlns:P=\"{}\"{}", name.name, xml_escape(name.ns), end);
}

// Must choose its prefix by the same tests as element_open, or the tags would not match.
std::string element_close(const PropName& name) {
    if (name.ns == kDavNamespace) return fmt::format("</D:{}>", name.name);
    if (name.ns.empty()) return fmt::format("</{}>", name.name);
    return fmt::format("</P:{}>", name.name);
}

bool is_quota_property(const PropName& name) {
    const LiveProperty* live = live_of(name);
    return live && (live->kind == Live::QuotaAvailable || live->kind == Live::QuotaUsed);
}

std::string propfind_response(std::string_view href, const DavMetaData& meta,
                              const PropfindRequest& request, const std::vector<DavLock>& locks,
                              std::string_view prefix, const std::optional<DavQuota>& quota) {
    std::string found;
    std::string missing;
    // Puts one property into `found` or `missing`. `by_name` tells whether the client named it:
    // such a property is reported as missing when it has no value, while one that came from
    // walking kLive is dropped silently.
    const auto add = [&](const PropName& name, bool by_name) {
        const LiveProperty* live = live_of(name);
        std::optional<std::string> value;
        // Names outside kLive and file properties of a directory skip the lookup and stay without
        // a value.
        if (live && !(live->files_only && meta.is_dir)) {
            value = live_value(live->kind, href, meta, locks, prefix, quota);
        }
        if (!value) {
            if (by_name) missing += element_open(name, true);
            return;
        }
        if (value->empty()) {
            found += element_open(name, true);
        } else {
            found += element_open(name, false) + *value + element_close(name);
        }
    };
    switch (request.kind) {
        case PropfindRequest::Kind::PropName:
            // Only names are wanted, so each is written as an empty element and no value is worked
            // out.
            for (const auto& live : kLive) {
                if (live.files_only && meta.is_dir) continue;
                found += element_open(PropName{std::string(kDavNamespace), std::string(live.name)}, true);
            }
            break;
        case PropfindRequest::Kind::AllProp:
            for (const auto& live : kLive) {
                const PropName name{std::string(kDavNamespace), std::string(live.name)};
                if (is_quota_property(name)) continue;
                add(name, false);
            }
            for (const PropName& name : request.props) {
                // The loop above has already dealt with the other live properties, so an included
                // getetag would appear twice. What remains is quota properties, which that loop
                // skips, and unknown names, which end up in the 404 group.
                if (!live_of(name) || is_quota_property(name)) add(name, true);
            }
            break;
        case PropfindRequest::Kind::Prop:
            for (const PropName& name : request.props) add(name, true);
            break;
    }
    std::string out = fmt::format("<D:response><D:href>{}</D:href>", xml_escape(href));
    // When both groups are empty, as for a prop element naming nothing, an empty 200 group is
    // still written so that the response carries a propstat.
    if (!found.empty() || missing.empty()) out += propstat(found, "200 OK");
    if (!missing.empty()) out += propstat(missing, "404 Not Found");
    out += "</D:response>";
    return out;
}

// Reports the names in the order given and with no values, all in a single 403 group.
std::string proppatch_response(std::string_view href, const std::vector<PropName>& names) {
    std::string props;
    for (const PropName& name : names) props += element_open(name, true);
    std::string out = fmt::format("<D:response><D:href>{}</D:href>", xml_escape(href));
    if (!names.empty()) out += propstat(props, "403 Forbidden");
    out += "</D:response>";
    return out;
}

std::string lockdiscovery_xml(const std::vector<DavLock>& locks, std::string_view prefix) {
    std::string out = "<D:lockdiscovery>";
    // Read once, so the remaining times of all locks are measured from the same instant.
    const auto now = std::chrono::steady_clock::now();
    for (const DavLock& lock : locks) {
        std::string timeout = "Infinite";
        if (lock.timeout) {
            // Whole seconds, rounded down: 59.9 seconds left reads Second-59. A lock already past
            // its expiry reads Second-0 instead of a negative number.
            const auto left = std::chrono::duration_cast<std::chrono::seconds>(lock.expires - now).count();
            timeout = fmt::format("Second-{}", left > 0 ? left : 0);
        }
        // The owner goes in as markup without escaping, so it must already be well-formed XML or
        // empty; token and root are plain text and are escaped.
        out += fmt::format(
            "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope>{}</D:lockscope>"
            "<D:depth>{}</D:depth>{}<D:timeout>{}</D:timeout>"
            "<D:locktoken><D:href>{}</D:href></D:locktoken>"
            "<D:lockroot><D:href>{}</D:href></D:lockroot></D:activelock>",
            lock.shared ? "<D:shared/>" : "<D:exclusive/>", lock.deep ? "infinity" : "0", lock.owner_xml,
            timeout, xml_escape(lock.token), xml_escape(href_of(prefix, lock.root, false)));
    }
    out += "</D:lockdiscovery>";
    return out;
}

}  // namespace cloudapi::net::webdav
