/*
 * Builds the account object and keeps its login and download settings. The state that changes
 * lives in one Shared block, so a renewed login or new settings reach each clone at once, while
 * the relay choice is copied by value. Objects come from create, which fills both pointers before
 * handing the object out; the accessors dereference them unchecked. The request rate is read from
 * the environment and feeds both the throttle and the settings.
 */
#include "storages/api115_open/cloud115_open_api.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kit/env_tunables.hpp"
#include "http_client/http_client.hpp"
#include "settings/system_settings.hpp"
#include "kit/clock.hpp"
#include "kit/text_forms.hpp"

namespace cloudapi::storages::api115_open {

using http_client::get_http_client;
using kit::Result;
using kit::Throttler;
using kit::VoidResult;
using kit::debug_quoted;
using kit::env_fractional;
using kit::env_text;
using kit::fail;
using settings::get_sync_with_cloud;
using vfs::provider::Bytes;
using vfs::provider::CloudAPIDownloaderConfig;
using vfs::provider::CloudProvider;
using vfs::provider::SharedHttpClient;

double cloud115open_max_requests_per_second() {
    // A function-local static: the environment is read on the first call, and a later change has
    // no effect on the running process.
    static const double value = env_fractional("CLOUD115OPEN_MAX_REQUST_PER_SECOND", 5.0);
    return value;
}

std::string cloud115_app_id() {
    static const std::string value = env_text("CLOUD115_APP_ID").value_or("684027279");
    return value;
}

// The order of the array (access token, refresh token, expiry) is the saved format, so changing it
// would break logins already stored.
std::vector<std::uint8_t> encode_115open_login_info(const Cloud115OpenLogin& login) {
    // nlohmann writes strings with the shortest header and unsigned numbers
    // in their shortest form.
    return nlohmann::json::to_msgpack(nlohmann::json::array({login.access_token, login.refresh_token, login.expires}));
}

std::uint64_t space_figure_bytes(double size) {
    // 2^63 and beyond give the largest signed figure; the record is unsigned,
    // so negative figures give 0.
    if (std::isnan(size) || size <= 0.0) return 0;
    // The bound is 2^63 itself, which a double holds exactly; 2^63 - 1 would be rounded up to it.
    if (size >= 9223372036854775808.0) return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Drops the fraction: 1536.9 gives 1536. The checks above keep the value in range, as
    // converting an out-of-range double is undefined.
    return static_cast<std::uint64_t>(size);
}

Cloud115OpenAPI::Shared::Shared(Cloud115OpenLogin login)
    : login_info(std::move(login)),
      throttler(std::make_shared<Throttler>(cloud115open_max_requests_per_second(), 1)) {
    CloudAPIDownloaderConfig config;
    config.max_download_threads = 2;
    config.max_queries_per_second = cloud115open_max_requests_per_second();
    config.max_upload_threads = 2;
    // Set in full before the first copy can exist, so no reader meets a half-filled configuration.
    downloader_config.set(std::move(config));
}

std::shared_ptr<Cloud115OpenAPI> Cloud115OpenAPI::create(std::string user_id, Cloud115OpenLogin login) {
    // The setting is read once here; changing it later does not alter objects already built.
    return create(std::move(user_id), std::move(login), get_sync_with_cloud());
}

std::shared_ptr<Cloud115OpenAPI> Cloud115OpenAPI::create(std::string user_id, Cloud115OpenLogin login,
                                                         bool server_refresh_token) {
    // Plain new, because the private constructor is out of reach for std::make_shared.
    std::shared_ptr<Cloud115OpenAPI> api(new Cloud115OpenAPI());
    api->user_id_ = std::make_shared<const std::string>(std::move(user_id));
    api->shared_ = std::make_shared<Shared>(std::move(login));
    api->server_refresh_token_ = server_refresh_token;
    return api;
}

std::string Cloud115OpenAPI::debug_text() const {
    // One snapshot, so the lengths and the expiry shown belong to the same login even if a renewal
    // happens meanwhile.
    const auto login = shared_->login_info.get();
    // Tokens never reach a debug text: only their lengths show.
    return fmt::format(
        "Cloud115OpenAPI {{ user_id: {}, login_info: LoginInfo {{ access_token: <{} bytes>, refresh_token: <{} "
        "bytes>, expires: {} }}, downloader_config: {}, refresh_token_semaphore: Semaphore {{ permits: {} }}, "
        "throttler: {}, last_refresh_token_time: {}, refresh_token_is_invalid: {}, server_refresh_token: {} }}",
        debug_quoted(*user_id_), login.access_token.size(), login.refresh_token.size(), login.expires,
        cloudapi::vfs::provider::debug_text(shared_->downloader_config.get()), shared_->refresh_token_semaphore.available(),
        shared_->throttler->debug_form(), shared_->last_refresh_token_time.get(),
        shared_->refresh_token_is_invalid.get(), server_refresh_token_);
}

std::unique_ptr<CloudProvider> Cloud115OpenAPI::clone_box() const {
    // Copies the two pointers and the relay flag, not the state behind them.
    return std::unique_ptr<CloudProvider>(new Cloud115OpenAPI(*this));
}

VoidResult Cloud115OpenAPI::load_from_messagepack(std::span<const std::uint8_t> bytes) {
    auto login = read_115open_login_info(bytes);
    // Leaves before the set below, so unreadable bytes keep the current login in place.
    if (!login) return fail(std::move(login.error()));
    shared_->login_info.set(std::move(*login));
    return {};
}

bool Cloud115OpenAPI::is_same_api(std::string_view name, std::string_view user) const {
    return name == "115open" && user == *user_id_;
}

Result<Bytes> Cloud115OpenAPI::save_to_messagepack() const {
    return encode_115open_login_info(shared_->login_info.get());
}

CloudAPIDownloaderConfig Cloud115OpenAPI::downloader_config() const { return shared_->downloader_config.get(); }

void Cloud115OpenAPI::set_downloader_config(const CloudAPIDownloaderConfig& config) {
    // Works on a copy, so other readers of the shared cell see only the capped values. With the
    // default rate of 5.0, a requested 8 becomes 5, 0 becomes 5 and 3 stays 3. The upload thread
    // count is passed on as given.
    CloudAPIDownloaderConfig copy = config;
    if (copy.max_download_threads > 2) copy.max_download_threads = 2;
    const double limit = cloud115open_max_requests_per_second();
    if (copy.max_queries_per_second <= 0.0) copy.max_queries_per_second = limit;
    if (copy.max_queries_per_second > limit) copy.max_queries_per_second = limit;
    shared_->downloader_config.set(std::move(copy));
}

SharedHttpClient Cloud115OpenAPI::http_client() const {
    // Platform requests use the API proxy and downloads the data proxy; both are looked up on each
    // call, so a changed setting applies to the next client asked for.
    return get_http_client(true, true, downloader_config().api_proxy);
}

SharedHttpClient Cloud115OpenAPI::download_http_client(bool with_timeout) const {
    return get_http_client(with_timeout, false, downloader_config().data_proxy);
}

}  // namespace cloudapi::storages::api115_open
