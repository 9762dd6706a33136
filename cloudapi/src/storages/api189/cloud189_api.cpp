/*
 * Holds the state of a 189 account and answers for it as a storage provider. The login record,
 * downloader settings and hosts sit behind one shared pointer, so clones work on the same state
 * while the user name is copied into each. Clients are requested with the proxy settings current
 * at that moment. The space query sends a request through this account, reads the XML reply and
 * clamps its figures, while writing is refused.
 */
#include "storages/api189/cloud189_api.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "storages/api189/login_info.hpp"
#include "storages/api189/request.hpp"
#include "storages/api189/xml_record.hpp"
#include "http_client/http_client.hpp"
#include "kit/logging/logging.hpp"
#include "kit/text_forms.hpp"

namespace cloudapi::storages::api189 {

using http_client::get_http_client;
using kit::CoreError;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::debug_quoted;
using kit::fail;
using vfs::entry::Entry;
using vfs::provider::Bytes;
using vfs::provider::CloudAPIDownloaderConfig;
using vfs::provider::CloudProvider;
using vfs::provider::SharedHttpClient;
using vfs::provider::SpaceInfo;

namespace {

struct UserInfo {
    std::int64_t capacity = 0;
    std::int64_t available = 0;
};

// The login name and maximum file size must read as well, although their values are dropped; a
// reply where either fails is refused as a whole.
Result<UserInfo> read_user_info(const XmlRecord& root) {
    if (auto name = root.text("loginName"); !name) return fail(name.error());
    auto capacity = root.signed_number("capacity");
    if (!capacity) return fail(capacity.error());
    auto available = root.signed_number("available");
    if (!available) return fail(available.error());
    if (auto max_size = root.unsigned_number("maxFilesize"); !max_size) return fail(max_size.error());
    return UserInfo{*capacity, *available};
}

// A separate coroutine lets write stay a plain function whose body runs at the call. The error is
// taken by value so that it lives in the coroutine's own frame.
Task<Result<std::uint64_t>> refuse_write(CoreError error) { co_return fail(std::move(error)); }

std::uint64_t not_negative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

}  // namespace

// Fields not set here keep the defaults of the config type.
CloudAPIDownloaderConfig cloud189_default_downloader_config() {
    CloudAPIDownloaderConfig config;
    config.max_download_threads = 3;
    config.max_upload_threads = 2;
    return config;
}

Cloud189API::Cloud189API(std::string user_name, Cloud189LoginInfo login_info, Cloud189Hosts hosts,
                         CloudAPIDownloaderConfig config)
    : user_name_(std::move(user_name)), shared_(std::make_shared<Shared>()) {
    shared_->login_info.set(std::move(login_info));
    shared_->downloader_config.set(std::move(config));
    shared_->hosts = std::make_shared<const Cloud189Hosts>(std::move(hosts));
}

// Returned by value: edits to the result reach the account only through replace_login_info_189.
Cloud189LoginInfo Cloud189API::read_login_info_189() const { return shared_->login_info.get(); }

void Cloud189API::replace_login_info_189(Cloud189LoginInfo record) { shared_->login_info.set(std::move(record)); }

std::string Cloud189API::debug_text() const {
    // The qualified names are needed because this member hides the free functions of the same
    // name.
    return fmt::format("Cloud189API {{ login_info: {}, user_name: {}, downloader_config: {} }}",
                       cloudapi::storages::api189::debug_text(read_login_info_189()), debug_quoted(user_name_),
                       cloudapi::vfs::provider::debug_text(downloader_config()));
}

// The copy shares the state, so a login record replaced through one is seen by the other.
std::unique_ptr<CloudProvider> Cloud189API::clone_box() const {
    return std::unique_ptr<CloudProvider>(new Cloud189API(*this));
}

// The bytes are decoded before anything is replaced, so a failed load leaves the current login
// record in place.
VoidResult Cloud189API::load_from_messagepack(std::span<const std::uint8_t> bytes) {
    auto record = read_189_login_info(bytes);
    if (!record) return fail(std::move(record.error()));
    replace_login_info_189(std::move(*record));
    return {};
}

Result<Bytes> Cloud189API::save_to_messagepack() const { return encode_189_login_info(read_login_info_189()); }

CloudAPIDownloaderConfig Cloud189API::downloader_config() const { return shared_->downloader_config.get(); }

void Cloud189API::set_downloader_config(const CloudAPIDownloaderConfig& config) {
    shared_->downloader_config.set(config);
}

SharedHttpClient Cloud189API::http_client() const {
    return get_http_client(true, true, downloader_config().api_proxy);
}

// Uses the data proxy, so file traffic can take another route than the API calls. The caller
// chooses the timeout here, while http_client always asks for one.
SharedHttpClient Cloud189API::download_http_client(bool with_timeout) const {
    return get_http_client(with_timeout, false, downloader_config().data_proxy);
}

// The entry is ignored, as the figures are those of the whole account.
Task<Result<SpaceInfo>> Cloud189API::get_space_info(const Entry&) {
    auto url = cloud189_url(hosts().web_api, "CLOUD189_API_URL", "/getUserInfo.action");
    if (!url) co_return fail(url.error());
    Cloud189Call call;
    call.url = std::move(*url);
    auto body = co_await request_189(*this, std::move(call));
    if (!body) co_return fail(body.error());
    auto info = read_xml_record(*body, read_user_info);
    if (!info) co_return fail(info.error());
    // A service that reports more free than total space (or negative
    // figures) must not turn into huge unsigned numbers.
    const std::uint64_t total = not_negative(info->capacity);
    // With capacity 100 and available 150, free becomes 100 and used 0; without the minimum, 100 -
    // 150 would wrap around.
    const std::uint64_t free = std::min(not_negative(info->available), total);
    co_return SpaceInfo{total, total - free, free};
}

Task<Result<std::uint64_t>> Cloud189API::write(const Entry&, std::uint64_t, std::uint64_t,
                                               std::span<const std::uint8_t>) {
    // Warned at the call, before the refusing task is even awaited.
    TV_WARN("cloudapi::api::api", "write is not implemented for api {}", api_name());
    // Hands back the task without awaiting it; the caller gets the error on awaiting.
    return refuse_write(unsupported_for("write"));
}

}  // namespace cloudapi::storages::api189
