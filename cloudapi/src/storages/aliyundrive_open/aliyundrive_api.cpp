/*
 * Builds account objects and handles what they need without calling the platform: the login
 * record, download settings, id and link parsing, HTTP clients and download pacing. Both
 * from_tokens and restored start from fresh, which allocates every shared cell, and then fill in
 * what they know; the other methods dereference those cells without a check, so an account has to
 * come from one of these paths or from clone_box. Copies share the cells and throttles, so a new
 * login record or setting reaches all of them. The user name, nick name, default drive id and root
 * id are plain members, and a later change to them stays in one copy.
 */
#include "storages/aliyundrive_open/aliyundrive_api.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "storages/login_records.hpp"
#include "settings/deployment_urls.hpp"
#include "kit/env_tunables.hpp"
#include "storages/open_platform_user_agent.hpp"
#include "kit/saturating.hpp"
#include "kit/text_forms.hpp"

namespace cloudapi::storages::aliyundrive_open {

using http_client::get_http_client;
using kit::AsyncSemaphore;
using kit::Cell;
using kit::ErrorKind;
using kit::FileTime;
using kit::Result;
using kit::Task;
using kit::Throttler;
using kit::VoidResult;
using kit::debug_quoted;
using kit::env_text;
using kit::fail;
using kit::kFileTimeTicksPerSecond;
using kit::kUnixEpochFileTime;
using kit::saturating_add;
using kit::throttler_consume;
using settings::DeploymentUrl;
using settings::deployment_url;
using vfs::entry::Entry;
using vfs::provider::Bytes;
using vfs::provider::CloudAPIDownloaderConfig;
using vfs::provider::CloudProvider;
using vfs::provider::SharedHttpClient;

namespace {

// Thirty days in seconds (30 * 86400), counted in from_tokens from the moment the account is made.
constexpr std::uint64_t kRefreshTokenPeriod = 2'592'000;

std::string optional_debug(const std::optional<std::string>& value) {
    return value ? "Some(" + debug_quoted(*value) + ")" : "None";
}

// Texts that are secrets show only their length.
std::string secret_debug(const std::string& value) { return fmt::format("<{} bytes>", value.size()); }

// Accepts one optional "+" and then decimal digits up to the end. "+5" gives 5, while "", "-5",
// "++5" and "5x" are refused, as is a number too large for 64 bits. The value is meaningful only
// when the result is true.
bool is_unsigned_number(std::string_view text, std::uint64_t& value) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

// Trailing slashes are stripped because request paths start with one of their own. An unset
// variable leaves api_base empty, and the loop then does nothing.
AliyunDriveEndpoints AliyunDriveEndpoints::from_deployment() {
    std::string api_base = env_text(kAliyunDriveApiVariable).value_or("");
    while (api_base.ends_with('/')) api_base.pop_back();
    return {std::move(api_base), deployment_url(DeploymentUrl::TokenRelay)};
}

// The array carries no field names, so a field's position is its only identity. Reordering or
// inserting fields changes the meaning of records already saved.
std::vector<std::uint8_t> encode_aliyundrive_login_info(const AliyunDriveLoginInfo& record) {
    // nlohmann writes strings and unsigned numbers in their shortest forms.
    return nlohmann::json::to_msgpack(nlohmann::json::array(
        {record.refresh_token, record.default_drive_id, record.expires, record.refresh_token_expires}));
}

CloudAPIDownloaderConfig aliyundrive_default_downloader_config() {
    CloudAPIDownloaderConfig config;
    config.max_download_threads = 2;
    config.force_ipv4 = true;
    return config;
}

// Nine download threads become 6, a minimum read of 100 becomes 512, and three upload threads
// become 1. Zero is kept for both thread counts.
CloudAPIDownloaderConfig normalise_aliyundrive_downloader_config(CloudAPIDownloaderConfig config) {
    config.max_download_threads = std::min<std::uint8_t>(config.max_download_threads, 6);
    config.min_read_length_kb = std::max<std::uint64_t>(config.min_read_length_kb, 512);
    config.max_upload_threads = config.max_upload_threads != 0 ? 1 : 0;
    return config;
}

// The parser accepts only a URL with a scheme and without a fragment; other text gives no expiry.
std::optional<FileTime> aliyundrive_link_expiry(std::string_view url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return std::nullopt;
    for (const auto& param : parsed->params()) {
        if (param.key != "x-oss-expires" || !param.has_value) continue;
        std::uint64_t seconds = 0;
        // A value that is not a number does not end the search, so a later parameter with the same
        // key can still supply the expiry.
        if (!is_unsigned_number(param.value, seconds)) continue;
        constexpr std::uint64_t kMaxSeconds =
            (std::numeric_limits<FileTime>::max() - kUnixEpochFileTime) / kFileTimeTicksPerSecond;
        // A time FILETIME cannot hold gives no expiry rather than a wrong one.
        if (seconds > kMaxSeconds) return std::nullopt;
        return kUnixEpochFileTime + seconds * kFileTimeTicksPerSecond;
    }
    return std::nullopt;
}

// "d1_f2_x" gives "d1" and "f2"; whatever follows the second "_" is dropped. Either half may come
// back empty, as with "_f2", because only a missing "_" is an error.
Result<std::pair<std::string, std::string>> split_aliyundrive_id(std::string_view id) {
    const auto first = id.find('_');
    if (first == std::string_view::npos) return fail(ErrorKind::PermissionDenied, "invalid file_id");
    std::string_view rest = id.substr(first + 1);
    const auto next = rest.find('_');
    if (next != std::string_view::npos) rest = rest.substr(0, next);
    return std::pair<std::string, std::string>(std::string(id.substr(0, first)), std::string(rest));
}

std::shared_ptr<AliyunDriveOpenAPI> AliyunDriveOpenAPI::fresh(AliyunDriveEndpoints endpoints) {
    // The constructor is private, which rules out std::make_shared; a member function can still
    // call new.
    std::shared_ptr<AliyunDriveOpenAPI> api(new AliyunDriveOpenAPI());
    api->login_info_ = std::make_shared<Cell<AliyunDriveLoginInfo>>();
    // With a single permit, at most one holder at a time exists among the account and its copies.
    api->refresh_token_semaphore_ = std::make_shared<AsyncSemaphore>(1);
    api->access_token_ = std::make_shared<Cell<std::string>>();
    api->resource_drive_id_ = std::make_shared<Cell<std::optional<std::string>>>();
    api->backup_drive_id_ = std::make_shared<Cell<std::optional<std::string>>>();
    api->drive_ids_loaded_ = std::make_shared<Cell<bool>>(false);
    api->downloader_config_ =
        std::make_shared<Cell<CloudAPIDownloaderConfig>>(aliyundrive_default_downloader_config());
    api->sub_drive_ids_ = std::make_shared<Cell<std::map<std::string, std::string>>>();
    // The throttles are held by pointer, so an account and its clones draw on the same allowance
    // instead of each getting a full one.
    api->file_list_throttle_ = std::make_shared<Throttler>(80.0, 10);
    api->get_download_url_throttle_ = std::make_shared<Throttler>(20.0, 10);
    api->rest_api_throttle_ = std::make_shared<Throttler>(150.0, 10);
    api->download_request_throttle_ = std::make_shared<Throttler>(20.0, 1);
    api->endpoints_ = std::make_shared<const AliyunDriveEndpoints>(std::move(endpoints));
    return api;
}

// The user name, drive ids and root id are still empty on return; init fills them.
std::shared_ptr<AliyunDriveOpenAPI> AliyunDriveOpenAPI::from_tokens(std::string access_token,
                                                                    std::string refresh_token,
                                                                    std::int64_t expires_in,
                                                                    AliyunDriveEndpoints endpoints) {
    auto api = fresh(std::move(endpoints));
    const std::uint64_t now = current_unix_seconds();
    AliyunDriveLoginInfo login;
    login.refresh_token = std::move(refresh_token);
    // With now at 1000, a lifetime of 7200 gives 8200, and -5 gives 1000, which is_login_valid
    // already counts as expired. The saturating sum keeps a huge lifetime from wrapping round into
    // the past.
    login.expires = saturating_add(now, expires_in < 0 ? 0 : static_cast<std::uint64_t>(expires_in));
    login.refresh_token_expires = saturating_add(now, kRefreshTokenPeriod);
    api->login_info_->set(std::move(login));
    api->access_token_->set(std::move(access_token));
    return api;
}

std::shared_ptr<AliyunDriveOpenAPI> AliyunDriveOpenAPI::restored(std::string username,
                                                                 AliyunDriveLoginInfo login_info,
                                                                 AliyunDriveEndpoints endpoints) {
    auto api = fresh(std::move(endpoints));
    api->username_ = std::move(username);
    // Copied before login_info is moved into its cell below. Drive id "d1" makes the root id
    // "d1_root", which split_aliyundrive_id takes apart again into "d1" and "root".
    api->default_drive_id_ = login_info.default_drive_id;
    api->root_id_ = api->default_drive_id_ + "_root";
    api->login_info_->set(std::move(login_info));
    return api;
}

std::string AliyunDriveOpenAPI::debug_text() const {
    // One copy of the record keeps its four printed fields consistent with each other. The other
    // cells are read separately, so a concurrent change may show in some of them and not in
    // others.
    const auto login = login_info_->get();
    std::string sub_drives = "{";
    bool first = true;
    for (const auto& [name, id] : sub_drive_ids_->get()) {
        sub_drives += (first ? "" : ", ") + debug_quoted(name) + ": " + debug_quoted(id);
        first = false;
    }
    sub_drives += "}";
    // Both tokens go through secret_debug, so only their lengths reach the text; a new field that
    // holds a secret needs the same treatment.
    return fmt::format(
        "AliyunDriveOpenAPI {{ username: {}, nick_name: {}, login_info: LoginInfo {{ refresh_token: {}, "
        "default_drive_id: {}, expires: {}, refresh_token_expires: {} }}, refresh_token_semaphore: "
        "Semaphore {{ permits: {} }}, access_token: {}, default_drive_id: {}, root_id: {}, "
        "resource_drive_id: {}, backup_drive_id: {}, drive_ids_loaded: {}, downloader_config: {}, "
        "sub_drive_ids: {}, file_list_throttle: {}, get_download_url_throttle: {}, rest_api_throttle: {}, "
        "download_request_throttle: {} }}",
        debug_quoted(username_), debug_quoted(nick_name_), secret_debug(login.refresh_token),
        debug_quoted(login.default_drive_id), login.expires, login.refresh_token_expires,
        refresh_token_semaphore_->available(), secret_debug(access_token_->get()),
        debug_quoted(default_drive_id_), debug_quoted(root_id_), optional_debug(resource_drive_id_->get()),
        optional_debug(backup_drive_id_->get()), drive_ids_loaded_->get(),
        cloudapi::vfs::provider::debug_text(downloader_config_->get()), sub_drives, file_list_throttle_->debug_form(),
        get_download_url_throttle_->debug_form(), rest_api_throttle_->debug_form(),
        download_request_throttle_->debug_form());
}

std::unique_ptr<CloudProvider> AliyunDriveOpenAPI::clone_box() const {
    // The implicit copy constructor copies the shared pointers, not the cells behind them.
    return std::unique_ptr<CloudProvider>(new AliyunDriveOpenAPI(*this));
}

// The record is parsed completely before it is stored, so unreadable bytes leave the current login
// untouched. Only the login cell is replaced: the access token, default_drive_id_ and root_id_
// keep their values.
VoidResult AliyunDriveOpenAPI::load_from_messagepack(std::span<const std::uint8_t> bytes) {
    auto record = read_aliyundrive_login_info(bytes);
    if (!record) return fail(std::move(record.error()));
    login_info_->set(std::move(*record));
    return {};
}

bool AliyunDriveOpenAPI::is_same_api(std::string_view name, std::string_view user) const {
    return name == kAliyunDriveApiName && user == username_;
}

Task<bool> AliyunDriveOpenAPI::is_login_valid() {
    // Compares the local clock with the stored expiry and sends no request. The second of expiry
    // itself already counts as invalid.
    co_return current_unix_seconds() < login_info_->get().expires;
}

Result<Bytes> AliyunDriveOpenAPI::save_to_messagepack() const {
    return encode_aliyundrive_login_info(login_info_->get());
}

CloudAPIDownloaderConfig AliyunDriveOpenAPI::downloader_config() const { return downloader_config_->get(); }

void AliyunDriveOpenAPI::set_downloader_config(const CloudAPIDownloaderConfig& config) {
    // Limits are applied on writing, so readers of the cell need not repeat them.
    downloader_config_->set(normalise_aliyundrive_downloader_config(config));
}

SharedHttpClient AliyunDriveOpenAPI::http_client() const {
    // The settings are read on each call, so a changed proxy applies from the next call on. API
    // requests use api_proxy, and downloads below use data_proxy.
    return get_http_client(true, true, downloader_config().api_proxy);
}

SharedHttpClient AliyunDriveOpenAPI::download_http_client(bool with_timeout) const {
    return get_http_client(with_timeout, false, downloader_config().data_proxy);
}

std::optional<FileTime> AliyunDriveOpenAPI::download_url_expiry(std::string_view url) const {
    return aliyundrive_link_expiry(url);
}

std::string AliyunDriveOpenAPI::user_agent() const { return aliyundrive_user_agent(); }

Task<VoidResult> AliyunDriveOpenAPI::throttle_download(const Entry&, std::string) {
    // The entry and URL play no part: each call takes one unit from the account-wide throttle,
    // waits as long as that requires, and then reports success.
    co_await throttler_consume(*download_request_throttle_, 1);
    co_return VoidResult{};
}

}  // namespace cloudapi::storages::aliyundrive_open
