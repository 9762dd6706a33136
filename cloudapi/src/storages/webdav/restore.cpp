/*
 * Builds WebDAV accounts in two ways that both end in WebDavAPI::create. Restoring decodes a saved
 * record and contacts no server, so an unreachable server does not stop it here; signing in also
 * sends one request and reads the reply before handing the account out. The builder registered
 * under "WebDAV" is the restoring one.
 */
#include "storages/webdav/restore.hpp"

#include <utility>

#include "accounts/account_builders.hpp"
#include "storages/webdav/multistatus.hpp"
#include "storages/webdav/propfind_bodies.hpp"
#include "http_client/http_client.hpp"

namespace cloudapi::storages::webdav {

using accounts::CloudAPIConfig;
using accounts::register_account_builder;
using http_client::HttpClient;
using http_client::get_http_client;
using kit::Result;
using kit::Task;
using vfs::provider::CloudAPIDownloaderConfig;
using vfs::provider::SharedProvider;

namespace {

// The same transport later carries uploads, each a single PUT, so a limit on request duration
// would cut long ones off. With no settings, no proxy is passed.
std::shared_ptr<HttpClient> account_transport(const std::optional<CloudAPIDownloaderConfig>& config) {
    const auto proxy = config ? config->api_proxy : std::nullopt;
    return get_http_client(false, false, proxy);
}

}  // namespace

Result<SharedProvider> restore_webdav_api(std::span<const std::uint8_t> login_record,
                                          const CloudAPIConfig& config) {
    auto login_info = read_webdav_login_info(login_record);
    if (!login_info) return std::unexpected(std::move(login_info.error()));
    auto api = WebDavAPI::create(std::move(*login_info), account_transport(config.downloader_config));
    if (!api) return std::unexpected(std::move(api.error()));
    return SharedProvider(std::move(*api));
}

Task<Result<std::shared_ptr<WebDavAPI>>> login_webdav(std::string server_url, std::string username,
                                                      std::string password) {
    WebDavLoginInfo login_info{std::move(server_url), std::move(username), std::move(password)};
    // A new sign-in has no saved settings yet, so it runs without an API proxy.
    auto api = WebDavAPI::create(std::move(login_info), account_transport(std::nullopt));
    if (!api) co_return std::unexpected(std::move(api.error()));
    auto reply = co_await (*api)->client().propfind("/", "0", std::string(kListingBody));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // The items themselves are not used; parsing only proves that the reply is a listing this code
    // can read.
    auto items = parse_listing(*reply);
    if (!items) co_return std::unexpected(std::move(items.error()));
    co_return std::move(*api);
}

void register_webdav_account_builder() { register_account_builder("WebDAV", restore_webdav_api); }

}  // namespace cloudapi::storages::webdav
