/*
 * Hands out an access token for an account and renews it when its end is within kTokenMargin.
 * get_115open_access_token picks one of two ways: reload_way fetches tokens from the server,
 * refresh_way spends the refresh token itself. Both look at the shared login, take the renewal
 * permit and look again before any work. refresh_way then runs refresh_and_store as a separate
 * task, which calls refresh_115open_token, puts the new login in the shared state and starts the
 * save.
 */
#include "storages/api115_open/access_token.hpp"

#include <chrono>
#include <utility>

#include "storages/api115_open/reply_envelope.hpp"
#include "storages/api115_open/request_policy.hpp"
#include "storages/api115_open/token_relay.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "settings/deployment_urls.hpp"
#include "kit/logging/logging.hpp"
#include "kit/clock.hpp"
#include "kit/runtime.hpp"
#include "kit/task_handle.hpp"

namespace cloudapi::storages::api115_open {

using http_client::HttpClient;
using http_client::HttpRequest;
using http_client::get_http_client;
using kit::CloudApiErrorInfo;
using kit::CoreError;
using kit::ErrorKind;
using kit::Result;
using kit::SemaphorePermit;
using kit::Task;
using kit::clock;
using kit::current_runtime;
using kit::fail;
using kit::saturating_add;
using kit::spawn_task;
using settings::DeploymentUrl;
using settings::deployment_address;
using vfs::provider::save_cloudapi_data;

namespace {

// Replies of the token requests are small; a bound keeps a wrong server from
// making us hold more.
constexpr std::size_t kReplyLimit = 1 << 20;

// The refresh as its own task: it stores the rotated tokens and starts the
// registry save itself, so a caller that stops waiting loses nothing. The
// renewal permit travels with it.
Task<Result<std::string>> refresh_and_store(std::shared_ptr<Cloud115OpenAPI::Shared> shared, std::string user_id,
                                            std::string refresh_token, std::shared_ptr<HttpClient> client,
                                            SemaphorePermit permit) {
    auto tokens = co_await refresh_115open_token(std::move(refresh_token), user_id, std::move(client));
    if (!tokens) {
        // Only a refusal marks the refresh token invalid, which makes refresh_way stop before it
        // sends anything. Errors of another kind than CloudApiError leave the flag alone, so a
        // later call can try again.
        if (is_refresh_refusal(tokens.error())) shared->refresh_token_is_invalid.set(true);
        co_return fail(std::move(tokens.error()));
    }
    // The lifetime becomes an absolute end time: 7200 received at 1700000000 gives 1700007200, and
    // the saturating sum keeps a huge lifetime from wrapping into the past. The access token is
    // copied because it is also returned below.
    Cloud115OpenLogin login{tokens->access_token, tokens->refresh_token,
                            saturating_add(current_unix_seconds(), tokens->expires_in)};
    shared->login_info.set(std::move(login));
    // The user id is an argument and not a capture, because the lambda object is gone while its
    // coroutine may still run, and parameters live in the coroutine's own frame. The save is not
    // awaited; if it fails, the login in memory stands and the failure is logged.
    current_runtime().spawn([](std::string user) -> Task<void> {
        auto saved = co_await save_cloudapi_data(true);
        if (!saved) TV_ERROR(kTarget, "115open {} save after token refresh failed: {}", user, saved.error().display());
    }(user_id));
    TV_INFO(kTarget, "115open {} access_token refreshed", user_id);
    // Given back only after the login is set, so that the next holder finds the new expiry in its
    // second look.
    permit.release();
    co_return std::move(tokens->access_token);
}

Task<Result<std::string>> renewal_failed(const std::string& user_id, std::string message) {
    TV_ERROR(kTarget, "115open {} access_token force reload cloudapi data error: {}", user_id, message);
    co_return fail(ErrorKind::GeneralFailure, std::move(message));
}

Task<Result<std::string>> reload_way(const Cloud115OpenAPI& api, std::uint64_t now) {
    const std::uint64_t threshold = saturating_add(now, kTokenMargin);
    auto login = api.login_info();
    if (threshold < login.expires) co_return std::move(login.access_token);
    auto permit = co_await api.shared().refresh_token_semaphore.acquire();
    // Another caller may have renewed the login during the wait for the permit; without this
    // second look the same renewal would run again.
    login = api.login_info();
    if (threshold < login.expires) co_return std::move(login.access_token);
    co_return co_await reload_115open_token_from_server(api);
}

Task<Result<std::string>> refresh_way(const Cloud115OpenAPI& api, std::uint64_t now) {
    const std::uint64_t threshold = saturating_add(now, kTokenMargin);
    auto login = api.login_info();
    if (login.expires >= threshold) co_return std::move(login.access_token);
    auto permit = co_await api.shared().refresh_token_semaphore.acquire();
    login = api.login_info();
    if (login.expires >= threshold) co_return std::move(login.access_token);

    TV_INFO(kTarget, "115open {} access_token is about to expired, refreshing", api.user_id());
    if (api.shared().refresh_token_is_invalid.get()) {
        co_return co_await renewal_failed(api.user_id(), "115open refresh_token is invalid, please relogin");
    }
    // Spaces requests by kRefreshSpacing seconds: if 2 have passed and more are needed, the call
    // sleeps for kRefreshSpacing - 2, with the permit still held.
    const std::uint64_t elapsed = current_unix_seconds() - api.shared().last_refresh_token_time.get();
    if (elapsed < kRefreshSpacing) co_await clock().sleep(std::chrono::seconds(kRefreshSpacing - elapsed));

    std::string refresh_token = api.login_info().refresh_token;
    auto client = get_http_client(true, true, api.downloader_config().api_proxy);
    // Set before the request goes out, so a failed attempt counts towards the spacing too.
    api.shared().last_refresh_token_time.set(current_unix_seconds());
    TV_INFO(kTarget, "115open {} send refresh_token", api.user_id());

    auto task = refresh_and_store(api.shared_handle(), api.user_id(), std::move(refresh_token), std::move(client),
                                  std::move(permit));
    auto handle = spawn_task(current_runtime(), std::move(task));
    auto outcome = co_await handle.join();
    // Two layers: the outer result is that of the join, the inner one that of the refresh. Either
    // failure leaves here as GeneralFailure, and the refresh error survives only as text in the
    // message.
    if (!outcome) co_return co_await renewal_failed(api.user_id(), "115open refresh_token task failed");
    if (!*outcome) {
        co_return co_await renewal_failed(api.user_id(),
                                          "115open refresh_token task failed " + outcome->error().display());
    }
    co_return std::move(**outcome);
}

}  // namespace

// A CloudApiError counts as a refusal unless its code maps to an action other than
// ReloadTokensOnce. A payload of another type, a code that is not a number and one too large for
// int count as refusals too.
bool is_refresh_refusal(const CoreError& error) {
    if (error.kind() != ErrorKind::CloudApiError) return false;
    const auto* info = std::get_if<CloudApiErrorInfo>(&error.payload());
    if (!info) return true;
    std::int32_t code = 0;
    try {
        code = std::stoi(info->code);
    } catch (const std::exception&) {
        return true;
    }
    auto action = cloud115open_error_action(code);
    return !action || action->kind == ErrorActionKind::ReloadTokensOnce;
}

Task<Result<std::string>> get_115open_access_token(const Cloud115OpenAPI& api) {
    const std::uint64_t now = current_unix_seconds();
    if (api.server_refresh_token()) co_return co_await reload_way(api, now);
    co_return co_await refresh_way(api, now);
}

Task<Result<DeviceCodeToTokenData>> refresh_115open_token(std::string refresh_token, std::string user_id,
                                                          std::shared_ptr<HttpClient> client) {
    auto url = deployment_address(DeploymentUrl::Cloud115OpenPassport, "/open/refreshToken");
    if (!url) co_return fail(std::move(url.error()));
    HttpRequest request;
    request.method = "POST";
    request.url = std::move(*url);
    http_client::set_form_body(request, {{"refresh_token", std::move(refresh_token)}});
    auto response = co_await client->send(std::move(request));
    if (!response) co_return fail(std::move(response.error()));
    auto body = co_await response->text(kReplyLimit);
    if (!body) co_return fail(std::move(body.error()));

    // The ordinary reply form is tried first, and the error form only when the text does not read
    // as that.
    auto envelope = deserialize_common_response<DeviceCodeToTokenData>(*body, read_device_code_to_token_data);
    if (envelope) {
        if (envelope->state) {
            // A GeneralFailure is no refusal for is_refresh_refusal, so a reply without data does
            // not mark the refresh token invalid.
            if (!envelope->data) co_return fail(ErrorKind::GeneralFailure, "No data in response");
            co_return std::move(*envelope->data);
        }
        std::string message = envelope->message.value_or("");
        TV_ERROR(kTarget, "115 refresh_token error: {}", message);
        co_return fail(cloud115open_error(std::move(user_id), envelope->code, std::move(message)));
    }
    auto error = parse_115open_error(*body);
    if (!error) co_return fail(std::move(error.error()));
    TV_ERROR(kTarget, "115 refresh_token error: code {}, message {}", error->code, error->message);
    co_return fail(cloud115open_error(std::move(user_id), error->code, std::move(error->message)));
}

}  // namespace cloudapi::storages::api115_open
