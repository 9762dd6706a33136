// The access token of a 115 open-platform account. Accounts that keep their
// refresh token at the token relay reload the relay's fresh token; the
// others refresh with the platform themselves, at most once a minute, and
// have the registry saved with the rotated tokens.
#pragma once

#include <memory>
#include <string>

#include "storages/api115_open/cloud115_open_api.hpp"
#include "storages/api115_open/open_records.hpp"
#include "kit/core_error.hpp"
#include "http_client/http_client.hpp"
#include "kit/task.hpp"

namespace cloudapi::storages::api115_open {

using http_client::HttpClient;
using kit::CoreError;
using kit::Result;
using kit::Task;

// Seconds before `expires` at which a token counts as run out.
inline constexpr std::uint64_t kTokenMargin = 5;
// Seconds between two local refresh attempts of one account.
inline constexpr std::uint64_t kRefreshSpacing = 60;

// The account's access token, renewed when it runs out within the margin.
Task<Result<std::string>> get_115open_access_token(const Cloud115OpenAPI& api);

// The platform's refresh request (POST <passport>/open/refreshToken), sent
// directly on `client`: no user agent, log, throttle, retry or status check.
Task<Result<DeviceCodeToTokenData>> refresh_115open_token(std::string refresh_token, std::string user_id,
                                                          std::shared_ptr<HttpClient> client);

// Whether a failed refresh means the platform refused the refresh token: a
// CloudApiError whose code is not one of the platform's "busy" codes.
bool is_refresh_refusal(const CoreError& error);

}  // namespace cloudapi::storages::api115_open
