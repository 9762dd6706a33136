/*
 * Supplies the steps that WebDAV method handlers share: sending simple answers, reading a bounded
 * body, interpreting headers and deciding whether a request may proceed. The header readers only
 * return values, while read_small_body sends the failure answer itself. check_preconditions sends
 * nothing: it looks up metadata and locks through the DavRequest and returns a status that the
 * handler must answer with before it changes anything.
 */
#include "net/webdav/dav_request.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include "net/webdav/dav_paths.hpp"
#include "net/webdav/if_header.hpp"
#include "net/webdav/validators.hpp"

namespace cloudapi::net::webdav {

using kit::ErrorKind;
using kit::Task;

namespace {

// Strips spaces and tabs only. The result is a view into the caller's text, so that text must
// outlive it; a blank value gives an empty view.
std::string_view trimmed_header(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Setting bit 0x20 makes 'F' (0x46) and 'f' (0x66) equal. The length test must come first, because
// std::equal reads as many characters from `b` as `a` has.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

// The normalized path a tag of the If header names, when it is ours.
std::optional<std::string> tagged_path(const DavRequest& dav, const std::string& tag) {
    // Nothing from either step means the tag names no resource of this tree; check_preconditions
    // then judges its lists against an empty state.
    auto request_path = destination_request_path(tag);
    if (!request_path) return std::nullopt;
    auto path = dav_path_of(*request_path, dav.settings.prefix);
    if (!path) return std::nullopt;
    return normalized(*path);
}

// A lock without a principal is open to whoever submits its token. Otherwise the principals must
// be equal, so a request without one cannot use a lock that has one.
bool principal_may_use(const DavLock& lock, const std::optional<std::string>& principal) {
    return !lock.principal || lock.principal == principal;
}

}  // namespace

std::string DavRequest::href(const std::string& dav_path, bool collection) const {
    return href_of(settings.prefix, dav_path, collection);
}

Task<void> respond_status(ResponseWriter& writer, std::uint16_t status) {
    co_await writer.respond(status);
}

Task<void> respond_error(ResponseWriter& writer, DavError error) {
    co_await writer.respond(status_of(error));
}

Task<void> respond_xml(ResponseWriter& writer, std::uint16_t status, std::string xml) {
    ResponseHead head;
    head.status = status;
    head.headers.set("Content-Type", "application/xml; charset=utf-8");
    co_await writer.respond(std::move(head), std::move(xml));
}

Task<std::optional<std::string>> read_small_body(DavRequest& dav) {
    auto body = co_await dav.request.read_all(kMaxXmlBody);
    if (!body) {
        // The answer goes out here, so a caller that gets nothing back must return without
        // responding again.
        const std::uint16_t status = body.error().kind() == ErrorKind::TooLarge ? 413 : 400;
        co_await dav.writer.respond(status);
        co_return std::nullopt;
    }
    co_return std::move(*body);
}

std::optional<Depth> depth_header(const Request& request, Depth fallback) {
    auto value = request.headers().get("Depth");
    if (!value) return fallback;
    const auto text = trimmed_header(*value);
    if (text == "0") return Depth::Zero;
    if (text == "1") return Depth::One;
    if (equal_ignoring_case(text, "infinity")) return Depth::Infinity;
    // A header that is present but unknown, such as "2" or a blank, does not become the fallback,
    // so the caller can tell it from an absent one.
    return std::nullopt;
}

bool overwrite_allowed(const Request& request) {
    auto value = request.headers().get("Overwrite");
    // Only "F" or "f", with blanks around it allowed, forbids overwriting; other values count as
    // permission.
    return !value || !equal_ignoring_case(trimmed_header(*value), "F");
}

std::optional<std::chrono::seconds> timeout_header(const Request& request) {
    auto value = request.headers().get("Timeout");
    if (!value) return std::nullopt;
    std::string_view rest = *value;
    // Takes the comma-separated items in order and stops at the first usable one: "Foo,
    // Second-600, Infinite" gives 600 seconds.
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const auto item = trimmed_header(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (equal_ignoring_case(item, "Infinite")) return std::nullopt;
        // "Second-" is 7 characters long, so a longer item has at least one character to parse.
        if (item.size() > 7 && equal_ignoring_case(item.substr(0, 7), "Second-")) {
            std::uint32_t seconds = 0;
            const auto digits = item.substr(7);
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
            // The number must fill the rest of the item and fit 32 bits. "Second-60x" and
            // "Second-4294967296" are both passed over, and the next item is tried.
            if (ec == std::errc() && end == digits.data() + digits.size()) {
                return std::chrono::seconds(seconds);
            }
        }
    }
    return std::nullopt;
}

// The checks run in a fixed order and the first refusal wins: validators, then the If header, then
// locks. A request whose If header fails therefore gets 412 even if a lock would have given 423.
// `guarded` is taken by value so that it lives in the coroutine across its suspensions.
Task<std::optional<std::uint16_t>> check_preconditions(DavRequest& dav,
                                                       std::vector<GuardedPath> guarded) {
    if (has_validators(dav.request)) {
        // A change on a condition is judged by the file as it is now, not
        // as last listed: another client may have changed it since.
        const std::string& method = dav.request.method();
        const bool change = method != "GET" && method != "HEAD" && method != "PROPFIND";
        DavResult<DavMetaData> current = std::unexpected(DavError::NotFound);
        if (change) {
            current = co_await dav.fs().fresh_metadata(dav.path);
        } else {
            current = co_await dav.fs().metadata(dav.path);
        }
        // The lookup result is handed over even when it failed, so the conditions are also judged
        // for a resource that does not exist.
        if (auto status = validator_status(dav.request, current)) co_return status;
    }
    // Stays empty without an If header, and then any lock found over a guarded path leads to 423.
    std::vector<std::string> tokens;
    if (auto value = dav.request.headers().get("If")) {
        auto groups = parse_if_header(*value);
        if (!groups) co_return 400;
        // The state of each resource the lists are about, looked up once.
        std::map<std::optional<std::string>, IfResourceState> states;
        for (const IfGroup& group : *groups) {
            // Keyed by the tag as written, with nullopt for untagged lists, which are about the
            // request's own path.
            if (states.contains(group.resource)) continue;
            std::optional<std::string> path =
                group.resource ? tagged_path(dav, *group.resource) : std::optional(dav.path);
            // Stays blank for a tag outside this tree. When only the metadata lookup fails, the
            // etag is left unset but the lock tokens are still collected.
            IfResourceState state;
            if (path) {
                auto meta = co_await dav.fs().metadata(*path);
                if (meta) state.etag = meta->etag();
                for (const DavLock& lock : dav.locks().covering(*path)) state.lock_tokens.push_back(lock.token);
            }
            states.emplace(group.resource, std::move(state));
        }
        // at() always finds its entry, because the loop above stored a state for each group's
        // resource, blank ones included.
        const bool holds = if_header_holds(
            *groups, [&](const std::optional<std::string>& resource) { return states.at(resource); });
        if (!holds) co_return 412;
        tokens = submitted_tokens(*groups);
    }
    // Knowing a token is not enough: the lock must also be usable by this request's principal.
    const auto held = [&](const DavLock& lock) {
        return std::find(tokens.begin(), tokens.end(), lock.token) != tokens.end() &&
               principal_may_use(lock, dav.principal);
    };
    // An empty list, as handle_get passes, skips the lock check altogether.
    for (const GuardedPath& item : guarded) {
        const auto locks = item.deep ? dav.locks().at_or_below(item.path) : dav.locks().covering(item.path);
        for (const DavLock& lock : locks) {
            if (held(lock)) continue;
            // Of the shared locks on one resource, any one of them will do.
            const bool shared_held = lock.shared && std::any_of(locks.begin(), locks.end(), [&](const DavLock& other) {
                                         return other.shared && other.root == lock.root && held(other);
                                     });
            // With shared locks A and B on one root, the token of A is enough: A is held itself
            // and B is excused through it. Shared locks on different roots need a token each, and
            // an exclusive lock that is not held refuses at once.
            if (!shared_held) co_return 423;
        }
    }
    co_return std::nullopt;
}

}  // namespace cloudapi::net::webdav
