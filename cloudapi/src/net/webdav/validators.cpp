/*
 * Weighs a request's conditional headers against one snapshot of a resource's metadata.
 * validator_status works in two stages, first the headers that demand an unchanged resource, then
 * those that demand a changed one. In each stage a date header counts only when the entity tag
 * header is absent. etag_listed matches tags for both stages, strictly for the first and loosely
 * for the second.
 */
#include "net/webdav/validators.hpp"

#include <string>
#include <string_view>

#include "net/http/http_date.hpp"

namespace cloudapi::net::webdav {

namespace {

// Strips spaces and tabs at both ends; blank text gives an empty view. The result points into
// `text` and must not outlive it.
std::string_view trimmed_validator(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

enum class Comparison : std::uint8_t { Strong, Weak };

// True when a list of entity tags ("*" or "a", W/"b") names `etag` of an
// existing resource.
bool etag_listed(std::string_view list, const std::string& etag, Comparison comparison) {
    if (trimmed_validator(list) == "*") return true;
    // Tags are compared with their quotes. With the list "a", W/"b" and the etag "b", the strong
    // comparison skips the second item and finds nothing, while the weak one drops the W/ and
    // matches.
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view item = trimmed_validator(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (item.starts_with("W/")) {
            if (comparison == Comparison::Strong) continue;
            item.remove_prefix(2);
        }
        if (item == etag) return true;
    }
    return false;
}

bool is_read(const Request& request) { return request.method() == "GET" || request.method() == "HEAD"; }

}  // namespace

bool has_validators(const Request& request) {
    const auto& headers = request.headers();
    return headers.contains("If-Match") || headers.contains("If-None-Match") ||
           headers.contains("If-Unmodified-Since") || headers.contains("If-Modified-Since");
}

std::optional<std::uint16_t> validator_status(const Request& request, const DavResult<DavMetaData>& current) {
    const auto& headers = request.headers();
    // The empty string for a missing resource is never compared, as both uses test `current`
    // first.
    const std::string etag = current ? current->etag() : std::string();
    if (auto match = headers.get("If-Match")) {
        // Without a resource even "*" fails.
        if (!current || !etag_listed(*match, etag, Comparison::Strong)) return 412;
    } else if (auto since = headers.get("If-Unmodified-Since"); since && current) {
        auto date = http::parse_http_date(trimmed_validator(*since));
        // A resource modified exactly at the given date still passes. A date that does not parse
        // leaves the header without effect.
        if (date && current->modified > *date) return 412;
    }
    if (auto none = headers.get("If-None-Match")) {
        // With "*", a write goes on only while the resource does not exist.
        if (current && etag_listed(*none, etag, Comparison::Weak)) return is_read(request) ? 304 : 412;
    } else if (auto since = headers.get("If-Modified-Since"); since && current && is_read(request)) {
        auto date = http::parse_http_date(trimmed_validator(*since));
        // An equal time counts as not modified.
        if (date && current->modified <= *date) return 304;
    }
    return std::nullopt;
}

}  // namespace cloudapi::net::webdav
