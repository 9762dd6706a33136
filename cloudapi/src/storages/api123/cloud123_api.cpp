/*
 * Builds 123pan account objects and looks after the state their clones share: the token record,
 * display name, download settings and limiter. That state sits in cells behind shared pointers, so
 * a change made through one clone is seen by the others. The token record is loaded from and saved
 * to MessagePack, and new download settings are bounded before they are stored. The HTTP clients
 * are chosen from the settings in force at the time of each call.
 */
#include "storages/api123/cloud123_api.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "settings/deployment_urls.hpp"
#include "kit/env_tunables.hpp"
#include "http_client/http_client.hpp"
#include "platform/os_info.hpp"
#include "kit/text_forms.hpp"

namespace cloudapi::storages::api123 {

using http_client::get_http_client;
using kit::AsyncSemaphore;
using kit::Cell;
using kit::Result;
using kit::Throttler;
using kit::VoidResult;
using kit::debug_quoted;
using kit::env_text;
using kit::fail;
using settings::DeploymentUrl;
using settings::deployment_url;
using vfs::provider::Bytes;
using vfs::provider::CloudAPIDownloaderConfig;
using vfs::provider::CloudProvider;
using vfs::provider::SharedHttpClient;

namespace {

// The initial download settings of a 123pan account.
CloudAPIDownloaderConfig initial_downloader_config() {
    CloudAPIDownloaderConfig config;
    config.min_read_length_kb = 512;
    config.default_read_length_kb = 2048;
    config.max_buffer_pool_size_mb = 128;
    config.max_queries_per_second = -1.0;
    config.force_ipv4 = false;
    config.max_download_threads = 4;
    config.max_upload_threads = 2;
    return config;
}

// Gives the tokens' sizes instead of their text, so that debug output does not reveal them: "abc"
// appears as <3 bytes>. The doubled braces are fmt's escape for literal ones.
std::string token_record_debug(const Cloud123LoginInfo& record) {
    return fmt::format("LoginInfo {{ access_token: <{} bytes>, refresh_token: <{} bytes>, expires: {} }}",
                       record.access_token.size(), record.refresh_token.size(), record.expires);
}

}  // namespace

Cloud123Endpoints default_cloud123_endpoints() {
    // The static is set on the first call, so a later change of the environment variable has no
    // effect in this process. The relay base is asked for anew on each call.
    static const std::string api_base = env_text("CLOUD123_API_SERVER_URL").value_or(kCloud123ApiBase);
    return Cloud123Endpoints{api_base, deployment_url(DeploymentUrl::TokenRelay)};
}

// The lambda runs once, on the first call. The returned reference stays valid afterwards because
// the text is static.
const std::string& api123_user_agent() {
    static const std::string text = [] {
        const platform::OsInfo info = platform::read_os_info();
        return fmt::format("123panTv2/V0.8.19 ({}; {}; x86_64)", info.name, info.version);
    }();
    return text;
}

// The constructor is private and leaves the shared pointers null, so make_shared cannot be used
// and each pointer must be filled here: the accessors dereference them without a test. A new
// shared member needs its line here as well.
std::shared_ptr<Cloud123API> Cloud123API::create(Cloud123LoginInfo login_info, std::string user_id,
                                                 Cloud123Endpoints endpoints) {
    std::shared_ptr<Cloud123API> api(new Cloud123API());
    api->login_info_ = std::make_shared<Cell<Cloud123LoginInfo>>(std::move(login_info));
    // A single permit makes the semaphore a mutual-exclusion lock, held in common by the clones.
    api->refresh_token_lock_ = std::make_shared<AsyncSemaphore>(1);
    api->user_id_ = std::move(user_id);
    api->nickname_ = std::make_shared<Cell<std::string>>();
    api->downloader_config_ = std::make_shared<Cell<CloudAPIDownloaderConfig>>(initial_downloader_config());
    api->create_file_throttler_ = std::make_shared<Throttler>(3.0, 1);
    api->endpoints_ = std::move(endpoints);
    return api;
}

// The cells are read one after another, so the text is no single snapshot if another thread
// changes them meanwhile. The permits figure is the number free right now: 1 when idle, 0 while
// the lock is held.
std::string Cloud123API::debug_text() const {
    return fmt::format(
        "Cloud123API {{ login_info: {}, refresh_token_lock: Semaphore {{ permits: {} }}, user_id: {}, "
        "nickname: {}, downloader_config: {}, create_file_throttler: {} }}",
        token_record_debug(login_info_->get()), refresh_token_lock_->available(), debug_quoted(user_id_),
        debug_quoted(nickname_->get()), cloudapi::vfs::provider::debug_text(downloader_config()),
        create_file_throttler_->debug_form());
}

// The implicit copy constructor copies the shared pointers, not what they point to, so a token
// renewed in one copy serves the others. The user id and endpoints are separate values in each
// copy.
std::unique_ptr<CloudProvider> Cloud123API::clone_box() const {
    return std::unique_ptr<CloudProvider>(new Cloud123API(*this));
}

// Decodes into a separate record first, so bytes that cannot be read leave the current token
// record untouched.
VoidResult Cloud123API::load_from_messagepack(std::span<const std::uint8_t> bytes) {
    auto record = read_123_login_info(bytes);
    if (!record) return fail(std::move(record.error()));
    login_info_->set(std::move(*record));
    return {};
}

// Fields are told apart by position alone, so their order is part of the saved format. For "ab",
// "c" and 100 the result is 7 bytes: 1 for the array header, 3 and 2 for the texts, 1 for the
// number.
Bytes encode_cloud123_login_info(const Cloud123LoginInfo& record) {
    // nlohmann writes strings and unsigned numbers in their shortest forms.
    return nlohmann::json::to_msgpack(
        nlohmann::json::array({record.access_token, record.refresh_token, record.expires}));
}

Result<Bytes> Cloud123API::save_to_messagepack() const { return encode_cloud123_login_info(login_info_->get()); }

CloudAPIDownloaderConfig Cloud123API::downloader_config() const { return downloader_config_->get(); }

// Bounds a copy and stores that, so what is read back may differ from what was passed in. A
// request for 8 download threads is stored as 4, and a minimum read of 128 KiB as 512; values
// already within bounds are kept.
void Cloud123API::set_downloader_config(const CloudAPIDownloaderConfig& config) {
    CloudAPIDownloaderConfig stored = config;
    stored.max_download_threads = std::min<std::uint8_t>(stored.max_download_threads, 4);
    stored.min_read_length_kb = std::max<std::uint64_t>(stored.min_read_length_kb, 512);
    stored.max_upload_threads = std::min<std::uint8_t>(stored.max_upload_threads, 1);
    downloader_config_->set(std::move(stored));
}

// Reads the proxy setting on each call, so a changed proxy applies from the next client requested.
// API calls use api_proxy, while file data uses data_proxy below.
SharedHttpClient Cloud123API::http_client() const {
    return get_http_client(true, true, downloader_config().api_proxy);
}

SharedHttpClient Cloud123API::download_http_client(bool with_timeout) const {
    return get_http_client(with_timeout, false, downloader_config().data_proxy);
}

}  // namespace cloudapi::storages::api123
