// The token relay's resource of a 115 open-platform account
// (<relay>/refresh_access_token/115open/<user id>): POST stores the tokens,
// GET gives a fresh access token, DELETE forgets the account. Every request
// carries the account service's access token.
#pragma once

#include <string>

#include "accounts/quilmar_client.hpp"
#include "storages/api115_open/cloud115_open_api.hpp"
#include "storages/api115_open/open_records.hpp"
#include "kit/core_error.hpp"
#include "http_client/http_client.hpp"
#include "kit/task.hpp"

namespace cloudapi::storages::api115_open {

using accounts::QuilmarClient;
using http_client::FormFields;
using kit::Result;
using kit::Task;
using kit::VoidResult;

// The account-service client the relay requests go through: the process's
// own unless a test installed another.
QuilmarClient& relay_account_client();
// Installs `client` (nullptr: the process's own again).
void set_relay_account_client(QuilmarClient* client);

// access_token, refresh_token, expires_in (decimal seconds), in this order.
FormFields token_form_body(const DeviceCodeToTokenData& tokens);

// POST of the tokens; the reply body is not looked at.
Task<VoidResult> push_115open_tokens(std::string user_id, DeviceCodeToTokenData tokens);

// The background push of a restored account that still holds its refresh
// token. Only once the relay has the tokens does the account forget its
// refresh token and the registry get saved without it; a failed push keeps
// it (the next start tries again). Logs its outcome, never fails.
Task<void> send_115open_tokens_to_relay(std::shared_ptr<Cloud115OpenAPI> api, DeviceCodeToTokenData tokens);

// GET of a fresh access token; stores it (keeping the refresh token, with
// expires = now + expires_in) and returns it. login_info stays as it was on
// any failure.
Task<Result<std::string>> reload_115open_token_from_server(const Cloud115OpenAPI& api);

// DELETE of the account's resource; the outcome is dropped.
Task<void> remove_115open_tokens(std::string user_id);

}  // namespace cloudapi::storages::api115_open
