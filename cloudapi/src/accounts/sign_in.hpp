// Password sign-in to the account service and the access token every other
// request carries. There is no refresh token: a token that expires within
// 10 s is renewed by a new password sign-in.
#pragma once

#include <optional>
#include <string>

#include "accounts/quilmar_client.hpp"
#include "accounts/service_request.hpp"
#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::accounts {

using http_client::FormFields;
using http_client::HttpMethod;
using kit::Result;
using kit::Task;
using kit::VoidResult;

// Posts the password grant to "OAuth/token" (the password as the upper-case
// MD5 of its UTF-8 bytes) and keeps the token and its expiry; then rewrites
// "tavrinconf.json" (best effort). PermissionDenied "username and password
// are required"; the request's error; InvalidLogin with the service's
// error_description; InvalidJsonString with the reply text.
Task<VoidResult> login_with_password(QuilmarClient& client);

// A token valid for at least 10 more seconds, signing in when needed.
// PermissionDenied "not logged in" / "invalid access token".
Task<Result<std::string>> get_access_token(QuilmarClient& client);

// One request to a full URL with the account token as bearer token, through
// the client's current HTTP client, without the fallback switch.
Task<Result<std::string>> request_with_account_token(QuilmarClient& client, HttpMethod method,
                                                     std::string url,
                                                     std::optional<FormFields> query,
                                                     std::optional<FormFields> form);

}  // namespace cloudapi::accounts
