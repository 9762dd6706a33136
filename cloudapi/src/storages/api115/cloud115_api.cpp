/*
 * Turns the four session cookies into an account object and holds the settings, rate limits and
 * host rotations that its copies share. from_cookie_jar builds the account: it decodes the
 * cookies, then creates Shared, and makes the events last because they are handed the account
 * itself. Copies from clone_box point at the same Shared, so a configuration set through one
 * applies to the others. Requests pick their throttle by URL, and the HTTP clients and User-Agent
 * read the shared configuration on every call.
 */
#include "storages/api115/cloud115_api.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "storages/api115/events/account_events.hpp"
#include "storages/api115/hex_text.hpp"
#include "storages/api115/removal_error.hpp"
#include "storages/api115/settings.hpp"
#include "settings/deployment_urls.hpp"
#include "http_client/http_client.hpp"
#include "kit/text_forms.hpp"

namespace cloudapi::storages::api115 {

using http_client::get_http_client;
using kit::CoreError;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::Throttler;
using kit::VoidResult;
using kit::debug_quoted;
using kit::fail;
using kit::set_throttler_rate;
using settings::DeploymentUrl;
using settings::deployment_url;
using vfs::provider::Bytes;
using vfs::provider::CloudAPIDownloaderConfig;
using vfs::provider::CloudMembership;
using vfs::provider::CloudProvider;
using vfs::provider::SharedHttpClient;

CoreError removal_error() { return CoreError(ErrorKind::Unsupported, std::string(kRemovalText)); }

CoreError root_properties_error() {
    return CoreError(ErrorKind::Unsupported, "get root properties is unsupported");
}

// One lock covers both the read and the step, so concurrent callers get successive hosts. With
// three hosts at_ runs 0, 1, 2, 0. The empty check must come first, since the modulo would
// otherwise divide by zero.
std::string HostCycle::next() {
    std::lock_guard lock(mutex_);
    if (hosts_.empty()) return {};
    std::string host = hosts_[at_];
    at_ = (at_ + 1) % hosts_.size();
    return host;
}

namespace {

// The bytes 5 and 200 end up in MessagePack as 92 05 cc c8: an array header for two items, a
// fixint, then a uint 8.
nlohmann::json byte_array(const std::vector<std::uint8_t>& bytes) {
    // Numbers in their shortest unsigned form: fixint below 128, uint 8 above.
    nlohmann::json array = nlohmann::json::array();
    for (const std::uint8_t b : bytes) array.push_back(static_cast<std::uint64_t>(b));
    return array;
}

}  // namespace

// The record carries no field names, so position alone tells the fields apart; reordering them
// would change the saved format.
std::vector<std::uint8_t> encode_115_login_info(const Cloud115Login& login) {
    return nlohmann::json::to_msgpack(
        nlohmann::json::array({byte_array(login.cid), login.uid, byte_array(login.seid), byte_array(login.kid)}));
}

namespace {

// The thread count and rate already sit at the ceilings set_downloader_config enforces, so the
// initial configuration obeys the same limits as a later one.
CloudAPIDownloaderConfig default_config() {
    CloudAPIDownloaderConfig config;
    config.max_download_threads = 2;
    config.min_read_length_kb = 512;
    config.default_read_length_kb = 2048;
    config.max_buffer_pool_size_mb = 128;
    config.max_queries_per_second = max_qps_115_max();
    config.max_upload_threads = 2;
    return config;
}

// A host list holds the one configured host (empty when unset).
std::vector<std::string> one_host(DeploymentUrl which) { return {deployment_url(which)}; }

// Every string starts with the empty string, so without the empty check an unset host would claim
// every URL. The match is on plain text: scheme and letter case must agree with the configured
// host.
bool has_host_prefix(std::string_view url, const std::string& host) { return !host.empty() && url.starts_with(host); }

std::string redacted_bytes(const std::vector<std::uint8_t>& bytes) { return fmt::format("<{} bytes>", bytes.size()); }

}  // namespace

// The web, pro and upload throttles start at their own configured rates, not at the rate in
// downloader_config; the first set_downloader_config call ties them to it. The events pointer
// stays null until from_cookie_jar fills it.
Cloud115API::Shared::Shared()
    : downloader_config(default_config()),
      throttle_for_webapi(std::make_shared<Throttler>(max_qps_115_webapi(), 1)),
      cycle_for_webapi(one_host(DeploymentUrl::Cloud115WebApi)),
      throttle_for_proapi(std::make_shared<Throttler>(max_qps_115_proapi(), 1)),
      cycle_for_proapi(one_host(DeploymentUrl::Cloud115ProApi)),
      throttle_for_uplb(std::make_shared<Throttler>(max_qps_115_uplb(), 1)),
      throttle_for_rest(std::make_shared<Throttler>(max_qps_115_max(), 1)) {}

Result<std::shared_ptr<Cloud115API>> Cloud115API::from_cookie_jar(const CookieJar& jar,
                                                                   std::shared_ptr<const Cloud115Cipher> cipher) {
    std::string cid, uid, seid, kid;
    for (const auto& cookie : jar.cookies()) {
        if (cookie.name == "CID") cid = cookie.value;
        else if (cookie.name == "UID") uid = cookie.value;
        else if (cookie.name == "SEID") seid = cookie.value;
        else if (cookie.name == "KID") kid = cookie.value;
    }
    // Both mandatory decodes run before the account is allocated, so a failure leaves nothing half
    // built.
    auto cid_bytes = decode_hex(cid);
    if (!cid_bytes) return fail(ErrorKind::InvalidData, "invalid cid format " + cid);
    auto seid_bytes = decode_hex(seid);
    if (!seid_bytes) return fail(ErrorKind::GeneralFailure, "invalid seid format " + seid);

    // The default constructor is private, which rules out make_shared here.
    std::shared_ptr<Cloud115API> api(new Cloud115API());
    // A UID of "123_A1_456" gives "123"; without an underscore find returns npos and substr keeps
    // the whole text. This short form identifies the account in api_user and is_same_api, while
    // the login record and cookie string keep the full UID.
    api->uid_ = uid.substr(0, uid.find('_'));
    api->cookie_string_ = "CID=" + cid + "; UID=" + uid + "; SEID=" + seid + "; KID=" + kid;
    api->login_info_.cid = std::move(*cid_bytes);
    api->login_info_.uid = uid;
    api->login_info_.seid = std::move(*seid_bytes);
    // A KID that does not decode is saved as an empty array, though cookie_string_ still carries
    // its raw text.
    api->login_info_.kid = decode_hex(kid).value_or(std::vector<std::uint8_t>{});
    api->web_client_ = uid.find("_A1_") != std::string::npos;
    // cipher() dereferences this pointer unchecked, so a null argument is replaced by an empty set
    // of constants.
    api->cipher_ = cipher ? std::move(cipher) : std::make_shared<const Cloud115Cipher>();
    api->shared_ = std::make_shared<Shared>();
    api->shared_->events = events::make_account_events(*api);
    return api;
}

// The first matching host class wins, so the order matters if one configured host is a prefix of
// another. The host list is const after construction and is read without the lock of HostCycle.
// The returned throttle is the shared object itself, so its limit spans all copies of the account.
std::shared_ptr<Throttler> Cloud115API::throttle_for_url(std::string_view url) const {
    for (const auto& host : shared_->cycle_for_webapi.hosts()) {
        if (has_host_prefix(url, host)) return shared_->throttle_for_webapi;
    }
    if (has_host_prefix(url, deployment_url(DeploymentUrl::Cloud115ProApi))) return shared_->throttle_for_proapi;
    if (has_host_prefix(url, deployment_url(DeploymentUrl::Cloud115Uplb))) return shared_->throttle_for_uplb;
    return shared_->throttle_for_rest;
}

std::string Cloud115API::debug_text() const {
    // The session's cookie values never reach a debug text.
    const auto vip = shared_->vip_info.get();
    return fmt::format(
        "Cloud115API {{ username: {}, uid: {}, vip_info: VipInfo {{ vip: {}, foreever: {}, expire: {} }}, "
        "cookie_string: <redacted>, login_info: LoginInfo {{ cid: {}, uid: <redacted>, seid: {}, kid: {} }}, "
        "downloader_config: {}, throttle_for_webapi: {}, throttle_for_proapi: {}, throttle_for_uplb: {}, "
        "throttle_for_rest: {}, web_client: {} }}",
        debug_quoted(username_), debug_quoted(uid_), vip.vip, vip.foreever,
        vip.expire ? fmt::format("Some({})", *vip.expire) : std::string("None"), redacted_bytes(login_info_.cid),
        redacted_bytes(login_info_.seid), redacted_bytes(login_info_.kid),
        cloudapi::vfs::provider::debug_text(shared_->downloader_config.get()), shared_->throttle_for_webapi->debug_form(),
        shared_->throttle_for_proapi->debug_form(), shared_->throttle_for_uplb->debug_form(),
        shared_->throttle_for_rest->debug_form(), web_client_);
}

// The copy constructor duplicates the texts and the pointers, not what the pointers lead to: a
// later set_username on one copy is not seen by the others, a change to the shared configuration
// is.
std::unique_ptr<CloudProvider> Cloud115API::clone_box() const {
    return std::unique_ptr<CloudProvider>(new Cloud115API(*this));
}

bool Cloud115API::is_same_api(std::string_view name, std::string_view user) const {
    return name == "115" && user == uid_;
}

Result<Bytes> Cloud115API::save_to_messagepack() const { return encode_115_login_info(login_info_); }

CloudAPIDownloaderConfig Cloud115API::downloader_config() const { return shared_->downloader_config.get(); }

// Works on a copy and stores it last, so downloader_config() reports the limited values, not the
// requested ones. Were the maximum 5, a requested rate of 8 would be stored as 5, with the pro API
// throttle at 4 and the other three at 5. Fields other than the thread count and the rate pass
// through unchanged.
void Cloud115API::set_downloader_config(const CloudAPIDownloaderConfig& config) {
    CloudAPIDownloaderConfig copy = config;
    if (copy.max_download_threads > 2) copy.max_download_threads = 2;
    const double limit = max_qps_115_max();
    double rate = copy.max_queries_per_second;
    // NaN compares false both ways: it takes the maximum too.
    if (!(rate > 0.0) || rate > limit) rate = limit;
    copy.max_queries_per_second = rate;
    set_throttler_rate(*shared_->throttle_for_webapi, rate);
    set_throttler_rate(*shared_->throttle_for_proapi, 0.8 * rate);
    set_throttler_rate(*shared_->throttle_for_uplb, rate);
    set_throttler_rate(*shared_->throttle_for_rest, rate);
    shared_->downloader_config.set(std::move(copy));
}

Task<Result<std::vector<CloudMembership>>> Cloud115API::get_cloud_memberships() {
    co_return fail(removal_error());
}

// The proxy is read from the shared configuration at each call, so a changed api_proxy counts from
// the next call on; a client fetched earlier should not be kept across a settings change.
SharedHttpClient Cloud115API::http_client() const {
    return get_http_client(true, true, downloader_config().api_proxy);
}

// File data goes through data_proxy, separate from the api_proxy of the request client.
SharedHttpClient Cloud115API::download_http_client(bool with_timeout) const {
    return get_http_client(with_timeout, false, downloader_config().data_proxy);
}

// An unset, empty or invalid custom text falls back to the default, so a bad setting never reaches
// a request header.
std::string Cloud115API::user_agent() const {
    const auto custom = downloader_config().custom_ua_string;
    if (custom && !custom->empty() && http_client::is_valid_header_value(*custom)) return *custom;
    return kApi115UserAgent;
}

Task<VoidResult> Cloud115API::periodic_refresh(bool) { co_return fail(removal_error()); }

}  // namespace cloudapi::storages::api115
