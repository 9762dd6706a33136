#include "webhooks/webhook_redirects.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace cloudapi {

namespace {

bool is_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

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

std::optional<Origin> origin_of(std::string_view address) {
    auto parsed = boost::urls::parse_absolute_uri(boost::core::string_view(address.data(), address.size()));
    if (!parsed) return std::nullopt;
    Origin origin{lowered(parsed->scheme()), lowered(parsed->encoded_host()), std::string(parsed->port())};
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
    return first && second && *first == *second;
}

Task<Result<HttpResponse>> send_webhook_request(WebhookRequest request) {
    const std::string own_url = request.url;
    auto client = get_http_client(true, false);
    std::string url = request.url;
    bool post = request.is_post;
    for (unsigned hop = 0;; ++hop) {
        HttpRequest sent;
        sent.method = post ? "POST" : "GET";
        sent.url = url;
        if (same_origin(url, own_url)) sent.headers = request.headers;
        if (post) sent.body = request.body;
        auto response = co_await client->send(std::move(sent));
        if (!response || !is_redirect(response->status()) || hop == kWebhookMaxRedirects) co_return response;
        const auto location = response->header("Location");
        auto next = location ? redirect_target(url, *location) : std::nullopt;
        if (!next) co_return response;
        const std::uint16_t status = response->status();
        if (status == 303 || status == 301 || status == 302) post = false;
        url = std::move(*next);
    }
}

}  // namespace cloudapi
