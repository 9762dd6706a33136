/*
 * Sends requests to the account service and moves the client to its fallback address when one
 * fails. send_with_fallback builds the URL, tries once through make_request, and on a failure
 * swaps the client's HTTP client for a pinned one and tries again. The swap and its flag live in
 * the client, so they also affect later requests made through it. make_request fetches the HTTP
 * client on each call, which is how the second try gets the pinned one.
 */
#include "accounts/service_request.hpp"

#include <array>
#include <utility>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "http_client/redact.hpp"
#include "http_client/request.hpp"
#include "kit/logging/logging.hpp"
#include "accounts/log_target.hpp"

namespace cloudapi::accounts {

using http_client::FormFields;
using http_client::HttpClient;
using http_client::HttpHeaders;
using http_client::request_with_log;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::fail;

namespace {


// "host:port:address" for the service's host, or nullopt when the base URL
// has no host or no fallback address is configured.
std::optional<std::string> fallback_pin(const QuilmarClient& client) {
    if (client.fallback_address().empty()) return std::nullopt;
    const auto url = boost::urls::parse_uri(client.base_url());
    if (!url || url->host().empty()) return std::nullopt;
    std::string port(url->port());
    // The pin needs a port even when the URL names none: an https base URL on host h with fallback
    // address a gives h:443:a, and an http one h:80:a.
    if (port.empty()) port = url->scheme() == "http" ? "80" : "443";
    return url->host() + ":" + port + ":" + client.fallback_address();
}

// The pin is added to the usual service options, so the new client keeps the other settings. The
// flag is set last, once the pinned client is in place.
void switch_to_fallback(QuilmarClient& client, const std::string& pin) {
    TV_WARN(kTarget, "client fallbacked");
    auto options = client.service_client_options();
    options.resolve.push_back(pin);
    client.replace_quilmar_http_client(HttpClient::create(std::move(options)));
    client.set_client_fallbacked();
}

// Paths that end in a one-time code (the e-mail confirmation link's).
constexpr std::array<std::string_view, 1> kPathsEndingInACode{"/api/user/confirm_email/"};

// The URL as log lines show it: a one-time code in its path masked.
std::string shown_url(std::string_view url) {
    for (std::string_view path : kPathsEndingInACode) {
        // Searched for anywhere, since the URL is a full one. Everything after the matched path is
        // cut, a query included: ".../api/user/confirm_email/123" is shown with the mask in place
        // of 123.
        const std::size_t at = url.find(path);
        if (at != std::string_view::npos) {
            return std::string(url.substr(0, at + path.size())) + std::string(http_client::kRedacted);
        }
    }
    return std::string(url);
}

}  // namespace

std::string build_quilmar_url(const QuilmarClient& client, std::string_view path) {
    return client.base_url() + "/" + std::string(path);
}

// Text holding a slash cannot add a segment of its own: "a/b" becomes "a%2Fb".
std::string encode_path_segment(std::string_view text) {
    return boost::urls::encode(text, boost::urls::unreserved_chars);
}

Task<Result<std::string>> make_request(QuilmarClient& client, std::string url,
                                       const QuilmarRequest& request) {
    auto http = client.get_quilmar_http_client();
    std::optional<HttpHeaders> headers;
    // A copy, because the caller may send the same request a second time.
    std::optional<FormFields> form = request.form;
    std::optional<std::string> body;
    if (request.form_out_of_logs && form) {
        // The form is encoded here and handed over as a plain body, so its content type has to be
        // given by hand. The form is then emptied so that the fields do not go along twice.
        headers = HttpHeaders{{"Content-Type", "application/x-www-form-urlencoded"}};
        body = http_client::encode_form(*form);
        form.reset();
    }
    const std::string shown = shown_url(url);
    // The real URL is what gets requested; `shown` is passed beside it for the log lines.
    auto reply = co_await request_with_log(std::move(http), request.method, url, std::move(headers),
                                           std::nullopt, std::move(form), std::move(body),
                                           request.bearer_token, nullptr, shown);
    if (!reply) {
        TV_ERROR(kTarget, "quilmar_client::make_request {} err: {}", http_client::redact_text(shown),
                 reply.error().display());
    }
    co_return reply;
}

Task<Result<std::string>> send_with_fallback(QuilmarClient& client, QuilmarRequest request) {
    if (!client.service_configured()) {
        co_return fail(ErrorKind::GeneralFailure, "account service is not configured");
    }
    const std::string url = build_quilmar_url(client, request.path);
    auto reply = co_await make_request(client, url, request);
    // An error status counts as a failure here, not just a broken connection. The flag is read
    // after the first try, so a request that fails once another has made the switch is not sent
    // again.
    if (reply || client.is_client_fallbacked()) co_return reply;
    const auto pin = fallback_pin(client);
    // With nothing to pin to, the caller gets the first error and the client stays unswitched.
    if (!pin) co_return reply;
    switch_to_fallback(client, *pin);
    co_return co_await make_request(client, url, request);
}

}  // namespace cloudapi::accounts
