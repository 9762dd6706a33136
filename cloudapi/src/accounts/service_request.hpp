// The one road of every request to the account service: the URL is the base
// URL, "/" and the path; the first failed request of the process switches
// the client for good to one whose service host is pinned to the fallback
// address (name resolution skipped, TLS still checks the host name), and
// the request is sent once more.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "accounts/quilmar_client.hpp"
#include "kit/core_error.hpp"
#include "http_client/request_with_log.hpp"
#include "kit/task.hpp"

namespace cloudapi::accounts {

using http_client::FormFields;
using http_client::HttpMethod;
using kit::Result;
using kit::Task;

struct QuilmarRequest {
    HttpMethod method = HttpMethod::Get;
    // Relative to the base URL, without a leading "/".
    std::string path;
    std::optional<std::string> bearer_token;
    // Sent as an application/x-www-form-urlencoded body, in this order.
    std::optional<FormFields> form;
    // The form goes as an opaque body that no log line shows (for fields
    // such as the uploaded registry, whose names do not mark them secret).
    bool form_out_of_logs = false;
};

// base_url + "/" + path, without normalisation.
std::string build_quilmar_url(const QuilmarClient& client, std::string_view path);

// A path segment with everything but unreserved characters percent-encoded.
std::string encode_path_segment(std::string_view text);

// The reply body of a 2xx reply, or the error (HttpError {status, body} for
// another status). GeneralFailure "account service is not configured" when
// the client has no base URL.
Task<Result<std::string>> send_with_fallback(QuilmarClient& client, QuilmarRequest request);

// One request to a full URL through the client's current HTTP client; a
// failure is logged with the URL.
Task<Result<std::string>> make_request(QuilmarClient& client, std::string url,
                                       const QuilmarRequest& request);

}  // namespace cloudapi::accounts
