/*
 * Parses a server's XML replies with pugixml and copies what is needed into plain structs. The
 * listing and the quota take the same path: parse the text, find the multistatus, gather the
 * property elements of a response, then read each by its local name. Nodes and the text views
 * taken from them point into the parsed document, so each parser keeps that document alive until
 * its results are copied out.
 */
#include "storages/webdav/multistatus.hpp"

#include <charconv>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "storages/webdav/webdav_error.hpp"

namespace cloudapi::storages::webdav {

using kit::Result;

namespace {

// The parser does not resolve namespaces, so the prefix is cut off here: "D:response" and
// "response" both give "response".
std::string_view local_name(const pugi::xml_node& node) {
    std::string_view name = node.name();
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Looks at direct children only and returns the first match. Without one it returns a null node,
// which tests false, has no children and gives empty text, so lookups can be chained and checked
// once at the end.
pugi::xml_node child_named(const pugi::xml_node& parent, std::string_view name) {
    for (auto child : parent.children()) {
        if (child.type() == pugi::node_element && local_name(child) == name) return child;
    }
    return {};
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Servers may indent a value or break the line around it; without trimming, the exact date and
// number parsers would refuse it.
std::string_view text_of(const pugi::xml_node& node) { return trimmed(node.child_value()); }

Result<pugi::xml_document> parse_xml(std::string_view xml) {
    pugi::xml_document doc;
    // load_buffer works on its own copy of the text, so the document does not depend on the
    // caller's buffer.
    const auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) {
        return std::unexpected(
            webdav_error(fmt::format("xml error: {} at offset {}", parsed.description(), parsed.offset)));
    }
    return doc;
}

// A propstat whose properties hold: status 200, or no status at all.
bool usable(const pugi::xml_node& propstat) {
    const auto status = child_named(propstat, "status");
    if (!status) return true;
    // The space before the code ties the match to the status field of a line such as "HTTP/1.1 200
    // OK".
    return text_of(status).find(" 200") != std::string_view::npos;
}

// The property elements of one response, from its usable propstats.
std::vector<pugi::xml_node> properties(const pugi::xml_node& response) {
    std::vector<pugi::xml_node> props;
    for (auto propstat : response.children()) {
        if (propstat.type() != pugi::node_element || local_name(propstat) != "propstat") continue;
        if (!usable(propstat)) continue;
        // A propstat without a prop element gives a null node here, and the loop below then runs
        // zero times.
        const auto prop = child_named(propstat, "prop");
        for (auto p : prop.children()) {
            if (p.type() == pugi::node_element) props.push_back(p);
        }
    }
    return props;
}

template <class T>
std::optional<T> parse_integer(std::string_view text) {
    // from_chars accepts no leading plus sign, so one is removed first: "+12" reads as 12.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed: "12a" stops after the 2 and gives none, as do an empty text
    // and a number too large for T.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::uint64_t content_length(std::string_view text) {
    if (auto value = parse_integer<std::uint64_t>(text)) return *value;
    // A negative or oversized length means nothing usable.
    return 0;
}

}  // namespace

std::optional<std::int64_t> parse_http_date(std::string_view text) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters.
    if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return std::nullopt;
    // The day name has to be a known one but is not compared with the date.
    bool day_ok = false;
    for (const char* d : kDays) day_ok = day_ok || text.substr(0, 3) == d;
    int month = -1;
    for (int m = 0; m < 12; ++m) {
        if (text.substr(8, 3) == kMonths[m]) month = m;
    }
    const auto two = [&](std::size_t at) { return parse_integer<int>(text.substr(at, 2)); };
    const auto day = two(5);
    const auto year = parse_integer<int>(text.substr(12, 4));
    const auto hour = two(17);
    const auto minute = two(20);
    const auto second = two(23);
    if (!day_ok || month < 0 || !day || !year || !hour || !minute || !second || text[7] != ' ' ||
        text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':') {
        return std::nullopt;
    }
    // Second 60 is let through for leap seconds; timegm carries it into the next minute.
    if (*day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so 06 Nov 1994 is stored as year 94, month 10,
    // day 6.
    tm.tm_year = *year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second;
    // timegm reads the fields as UTC, where mktime would apply the machine's time zone. The
    // header's example, 08:49:37 on 06 Nov 1994, gives 784111777.
    return static_cast<std::int64_t>(timegm(&tm));
}

Result<std::vector<DavItem>> parse_listing(std::string_view xml) {
    auto doc = parse_xml(xml);
    if (!doc) return std::unexpected(doc.error());
    const auto multistatus = child_named(*doc, "multistatus");
    if (!multistatus) return std::unexpected(webdav_error("xml error: no multistatus element"));
    std::vector<DavItem> items;
    for (auto response : multistatus.children()) {
        if (response.type() != pugi::node_element || local_name(response) != "response") continue;
        DavItem item;
        item.href = std::string(text_of(child_named(response, "href")));
        for (const auto& prop : properties(response)) {
            const auto name = local_name(prop);
            // One redirect reference fails the whole listing, not just its own item.
            if (name == "redirectref" || name == "redirect-lifetime") {
                return std::unexpected(webdav_error("redirect not support"));
            }
            if (name == "resourcetype") {
                item.is_dir = static_cast<bool>(child_named(prop, "collection"));
            } else if (name == "getlastmodified") {
                // An unreadable date becomes 0 and the item stays in the listing.
                item.modified = parse_http_date(text_of(prop)).value_or(0);
            } else if (name == "getcontentlength") {
                item.size = content_length(text_of(prop));
            }
        }
        // Checked only after all properties are read, because their order is the server's choice
        // and a folder may carry no length. A length that was present but unreadable has already
        // become 0 and passes.
        if (!item.is_dir && !item.size) return std::unexpected(webdav_error("content_length not found"));
        items.push_back(std::move(item));
    }
    return items;
}

Result<DavQuota> parse_quota(std::string_view xml) {
    auto doc = parse_xml(xml);
    if (!doc) return std::unexpected(doc.error());
    // A missing multistatus or response needs no check of its own: the null nodes yield no
    // properties, and the test for both figures fails below.
    const auto multistatus = child_named(*doc, "multistatus");
    const auto response = child_named(multistatus, "response");
    // Signed, because a server may report a negative available space as a special value.
    std::optional<std::int64_t> used;
    std::optional<std::int64_t> available;
    for (const auto& prop : properties(response)) {
        if (local_name(prop) == "quota-used-bytes") used = parse_integer<std::int64_t>(text_of(prop));
        if (local_name(prop) == "quota-available-bytes") {
            available = parse_integer<std::int64_t>(text_of(prop));
        }
    }
    if (!used || !available) return std::unexpected(webdav_error("quota properties not found"));
    return DavQuota{*used, *available};
}

std::optional<DavErrorDocument> parse_error_document(std::string_view xml) {
    auto doc = parse_xml(xml);
    // A body that is not XML is an ordinary outcome here, so it gives none instead of an error.
    if (!doc) return std::nullopt;
    const auto error = child_named(*doc, "error");
    const auto exception = child_named(error, "exception");
    const auto message = child_named(error, "message");
    if (!exception || !message) return std::nullopt;
    return DavErrorDocument{std::string(text_of(exception)), std::string(text_of(message))};
}

}  // namespace cloudapi::storages::webdav
