// A webhook request sent with its redirects followed (up to 5, as the
// shared client follows them), one hop at a time so that the webhook file's
// own headers (which may carry a receiver's credentials) reach only the
// origin of the file's URL: a hop to another scheme, host or port goes
// without them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http_client/http_client.hpp"
#include "kit/task.hpp"

namespace cloudapi::webhooks {

using http_client::HttpHeaders;
using http_client::HttpResponse;
using kit::Result;
using kit::Task;

inline constexpr unsigned kWebhookMaxRedirects = 5;

// The address a redirect's Location names, resolved against the address
// that answered; nothing when it is no http or https address.
std::optional<std::string> redirect_target(std::string_view from, std::string_view location);

// Whether two absolute addresses share scheme, host and port (a missing
// port is the scheme's own).
bool same_origin(std::string_view a, std::string_view b);

struct WebhookRequest {
    bool is_post = false;
    std::string url;
    HttpHeaders headers;
    std::string body;
};

// Sends `request` through the shared client without its own redirect
// following and follows the redirects here: 303 (and 301 or 302 after a
// POST) goes on as a GET without a body, 307 and 308 repeat the request.
// After the last hop, a redirect reply is returned as it is.
Task<Result<HttpResponse>> send_webhook_request(WebhookRequest request);

}  // namespace cloudapi::webhooks
