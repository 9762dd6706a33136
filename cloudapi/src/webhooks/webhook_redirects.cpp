/*
 * Sends a webhook request and follows its redirects by hand, one request per hop. After a redirect
 * reply send_webhook_request resolves the Location into the next address with redirect_target, and
 * before each later hop it compares that address with the configured one through same_origin to
 * decide whether the headers go along. Without a usable next address the redirect reply itself
 * becomes the result.
 */
#include "webhooks/webhook_redirects.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace cloudapi::webhooks {

using http_client::HttpRequest;
using http_client::HttpResponse;
using http_client::get_http_client;
using kit::Result;
using kit::Task;

namespace {

bool is_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Folds ASCII letters only, independent of the locale.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

struct Origin {
    std::string scheme;
    std::string host;
    std::string port;

    bool operator==(const Origin&) const = default;
};

// Scheme, host and port read off the text of an absolute address (which
// may still hold characters a URL would have encoded, such as the braces of
// an unknown template variable); nothing without "scheme://host".
std::optional<Origin> origin_of(std::string_view address) {
    const auto scheme_end = address.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
    std::string_view authority = address.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    Origin origin{lowered(address.substr(0, scheme_end)), {}, {}};
    const auto bracket = authority.rfind(']');
    const auto colon = authority.rfind(':');
    // A colon inside brackets belongs to an IPv6 address: "[::1]" has no port, "[::1]:8080" has
    // port "8080".
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        origin.host = lowered(authority.substr(0, colon));
        origin.port = std::string(authority.substr(colon + 1));
    } else {
        origin.host = lowered(authority);
    }
    if (origin.host.empty()) return std::nullopt;
    if (origin.port.empty()) origin.port = origin.scheme == "https" ? "443" : "80";
    return origin;
}

}  // namespace

std::optional<std::string> redirect_target(std::string_view from, std::string_view location) {
    auto base = boost::urls::parse_absolute_uri(boost::core::string_view(from.data(), from.size()));
    auto reference = boost::urls::parse_uri_reference(boost::core::string_view(location.data(), location.size()));
    if (!base || !reference) return std::nullopt;
    boost::urls::url target;
    if (!boost::urls::resolve(*base, *reference, target)) return std::nullopt;
    // A fragment is not sent to a server, and parse_absolute_uri would refuse the address if it
    // still had one when serving as the base of the next hop.
    target.remove_fragment();
    const std::string scheme = lowered(target.scheme());
    if ((scheme != "http" && scheme != "https") || !target.has_authority() || target.encoded_host().empty()) {
        return std::nullopt;
    }
    return std::string(target.buffer());
}

bool same_origin(std::string_view a, std::string_view b) {
    const auto first = origin_of(a);
    const auto second = origin_of(b);
    // Addresses without a readable origin match nothing, not even themselves.
    return first && second && *first == *second;
}

Task<Result<HttpResponse>> send_webhook_request(WebhookRequest request) {
    // Stays fixed while url moves on: a chain that comes back to the configured origin carries the
    // headers again.
    const std::string own_url = request.url;
    auto client = get_http_client(true, false);
    std::string url = request.url;
    bool post = request.is_post;
    for (unsigned hop = 0;; ++hop) {
        HttpRequest sent;
        sent.method = post ? "POST" : "GET";
        sent.url = url;
        // The first hop goes to the file's own address.
        if (hop == 0 || same_origin(url, own_url)) sent.headers = request.headers;
        if (post) sent.body = request.body;
        auto response = co_await client->send(std::move(sent));
        // hop counts from 0, so with a limit of 5 at most 6 requests are sent.
        if (!response || !is_redirect(response->status()) || hop == kWebhookMaxRedirects) co_return response;
        const auto location = response->header("Location");
        // Resolved against the address as it was sent (encoded).
        auto next = location ? redirect_target(response->url().empty() ? url : response->url(), *location)
                             : std::nullopt;
        if (!next) co_return response;
        const std::uint16_t status = response->status();
        // post never turns back to true: a 307 after a 303 repeats the GET, still without a body.
        if (status == 303 || status == 301 || status == 302) post = false;
        url = std::move(*next);
    }
}

}  // namespace cloudapi::webhooks
