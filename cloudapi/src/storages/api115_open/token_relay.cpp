/*
 * Hands an account's tokens to the relay, fetches fresh access tokens back and drops the account
 * there. Each request takes its address from resource_url and goes through relay_account_client();
 * when the address can't be built, the call ends before anything is sent. The state at stake is
 * the account's shared login_info: the hand-over clears the refresh token there only after the
 * POST succeeded, and the reload replaces the access token and expiry only after the reply has
 * been read.
 */
#include "storages/api115_open/token_relay.hpp"

#include <atomic>
#include <utility>

#include "accounts/sign_in.hpp"
#include "storages/api115_common/record_reader.hpp"
#include "storages/api115_open/request_policy.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "settings/deployment_urls.hpp"
#include "kit/logging/logging.hpp"

namespace cloudapi::storages::api115_open {

using accounts::QuilmarClient;
using accounts::quilmar_client;
using accounts::request_with_account_token;
using http_client::FormFields;
using http_client::HttpMethod;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::fail;
using kit::saturating_add;
using settings::DeploymentUrl;
using settings::deployment_address;
using vfs::provider::save_cloudapi_data;

namespace {

// Null means that no client is installed; relay_account_client() then falls back to
// quilmar_client().
std::atomic<QuilmarClient*> installed_client{nullptr};

Result<std::string> resource_url(const std::string& user_id) {
    return deployment_address(DeploymentUrl::TokenRelay, "/refresh_access_token/115open/" + user_id);
}

}  // namespace

QuilmarClient& relay_account_client() {
    // Loaded once, so the pointer tested is the pointer used even if another thread installs a
    // client in between.
    QuilmarClient* client = installed_client.load();
    return client ? *client : quilmar_client();
}

void set_relay_account_client(QuilmarClient* client) { installed_client.store(client); }

FormFields token_form_body(const DeviceCodeToTokenData& tokens) {
    return {{"access_token", tokens.access_token},
            {"refresh_token", tokens.refresh_token},
            {"expires_in", std::to_string(tokens.expires_in)}};
}

Task<VoidResult> push_115open_tokens(std::string user_id, DeviceCodeToTokenData tokens) {
    auto url = resource_url(user_id);
    if (!url) co_return fail(std::move(url.error()));
    auto form = token_form_body(tokens);
    auto reply = co_await request_with_account_token(relay_account_client(), HttpMethod::Post, std::move(*url),
                                                     std::nullopt, std::move(form));
    if (!reply) co_return fail(std::move(reply.error()));
    co_return VoidResult{};
}

Task<void> send_115open_tokens_to_relay(std::shared_ptr<Cloud115OpenAPI> api, DeviceCodeToTokenData tokens) {
    const std::string& user_id = api->user_id();
    // Copied before the tokens are moved into the push, because the comparison afterwards needs
    // it.
    const std::string handed_over = tokens.refresh_token;
    auto pushed = co_await push_115open_tokens(user_id, std::move(tokens));
    if (!pushed) {
        TV_ERROR(kTarget, "115open {} update fresh token to server failed {}", user_id, pushed.error().diagnostic());
        co_return;
    }
    TV_INFO(kTarget, "115open {} update fresh token to server success", user_id);
    bool cleared = api->shared().login_info.with_write([&](Cloud115OpenLogin& login) {
        // The account may have got another refresh token while the push was awaited. If R1 was
        // pushed and the account now holds R2, this push did not deliver R2, so it stays and
        // nothing is saved.
        if (login.refresh_token != handed_over) return false;
        login.refresh_token.clear();
        return true;
    });
    if (!cleared) co_return;
    auto saved = co_await save_cloudapi_data(true);
    if (!saved) TV_ERROR(kTarget, "115open {} save after token hand-over failed: {}", user_id, saved.error().display());
}

Task<Result<std::string>> reload_115open_token_from_server(const Cloud115OpenAPI& api) {
    auto url = resource_url(api.user_id());
    if (!url) co_return fail(std::move(url.error()));
    auto reply = co_await request_with_account_token(relay_account_client(), HttpMethod::Get, std::move(*url),
                                                     std::nullopt, std::nullopt);
    if (!reply) co_return fail(std::move(reply.error()));
    auto result = api115_common::read_reply_text(*reply, read_get_access_token_result);
    if (!result) co_return fail(std::move(result.error()));
    auto login = api.login_info();
    login.access_token = result->access_token;
    // Saturates, so an enormous expires_in gives the latest possible time instead of wrapping into
    // the past.
    login.expires = saturating_add(current_unix_seconds(), result->expires_in);
    api.shared().login_info.set(std::move(login));
    TV_INFO(kTarget, "115open {} access_token refreshed from server", api.user_id());
    // login already took its own copy of the text above, so it can be moved out here.
    co_return std::move(result->access_token);
}

Task<void> remove_115open_tokens(std::string user_id) {
    auto url = resource_url(user_id);
    if (!url) co_return;
    (void)co_await request_with_account_token(relay_account_client(), HttpMethod::Delete, std::move(*url),
                                              std::nullopt, std::nullopt);
}

}  // namespace cloudapi::storages::api115_open
