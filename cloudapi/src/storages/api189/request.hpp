// The signed requests of a 189 Cloud account. Each attempt is signed anew
// (its own date, cipher and signature) with the personal or the family
// session; a reply naming an invalid session key renews the session from
// the access token and the request goes again, at most five times.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "storages/api189/cloud189_api.hpp"
#include "storages/api189/signing.hpp"
#include "http_client/http_client.hpp"
#include "http_client/request_with_log.hpp"
#include "kit/task.hpp"

namespace cloudapi::storages::api189 {

using http_client::HttpMethod;
using http_client::HttpRequest;
using kit::CoreError;
using kit::Result;
using kit::Task;

using Cloud189Fields = std::vector<std::pair<std::string, std::string>>;

struct Cloud189Call {
    HttpMethod method = HttpMethod::Get;
    // An absolute URL: a service host followed by the endpoint path.
    std::string url;
    Cloud189Fields headers;
    Cloud189Fields query;
    // Sent form-urlencoded when not empty.
    Cloud189Fields form;
    std::optional<Cloud189Params> params;
    bool family = false;
};

// Sessions renewed within one call at most.
inline constexpr int kCloud189Renewals = 5;

// One attempt's request, signed with `login` (taken by the caller) at the
// current time. PermissionDenied "no family session key for <user>" for a
// family call without a family session; InvalidData for a secret too short
// to give a cipher key; UrlParse for a URL that is not absolute.
Result<HttpRequest> build_189_request(const Cloud189Call& call, const Cloud189LoginInfo& login);

// The error of a refused reply: CloudApiError with the body's "code" and
// "msg", or InvalidJsonString with the body when it holds no such record.
CoreError cloud189_reply_error(const std::string& body, const std::string& user);

// The body of a 2xx reply as text, or the error (see the file comment).
Task<Result<std::string>> request_189(Cloud189API& api, Cloud189Call call);

}  // namespace cloudapi::storages::api189
