/*
 * Sets up a WebDAV account object and answers the calls that need little or no traffic: its saved
 * form, its HTTP clients, download addresses and headers, and entries for new files. create parses
 * the address first, then fills every member, so an account never exists half built. The client,
 * the settings cell and the quota flag sit behind shared pointers, which is what lets copies of
 * the account act as one.
 */
#include "storages/webdav/webdav_api.hpp"

#include <utility>

#include <fmt/format.h>

#include "storages/webdav/account_address.hpp"
#include "storages/webdav/ids.hpp"
#include "http_client/http_client.hpp"
#include "http_client/redact.hpp"
#include "kit/logging/logging.hpp"
#include "kit/filetime.hpp"
#include "kit/text_forms.hpp"
#include "storages/webdav/log_target.hpp"

namespace cloudapi::storages::webdav {

using http_client::HttpClient;
using http_client::get_http_client;
using kit::Cell;
using kit::ErrorKind;
using kit::FileTime;
using kit::Result;
using kit::Task;
using kit::debug_quoted;
using kit::fail;
using kit::filetime_now;
using vfs::entry::Entry;
using vfs::entry::EntryAttr;
using vfs::entry::EntryPtr;
using vfs::entry::FileType;
using vfs::provider::Bytes;
using vfs::provider::CloudAPIDownloaderConfig;
using vfs::provider::CloudProvider;
using vfs::provider::DownloadUrl;
using vfs::provider::HeaderList;
using vfs::provider::SharedHttpClient;

Result<std::shared_ptr<WebDavAPI>> WebDavAPI::create(WebDavLoginInfo login_info,
                                                     std::shared_ptr<HttpClient> transport,
                                                     WebDavTimeouts timeouts) {
    // Done before anything is allocated, and while login_info is still whole; the record is moved
    // into the account only as the last step.
    auto address = parse_webdav_address(login_info.server_url, login_info.username);
    if (!address) return std::unexpected(std::move(address.error()));
    // The constructor is private, which std::make_shared could not call, hence the plain new.
    std::shared_ptr<WebDavAPI> api(new WebDavAPI());
    api->basic_auth_ = basic_auth_header(login_info.username, login_info.password);
    // The client is given the address here, before the next statement moves it out of the parsed
    // result; swapping the two would hand over a moved-from string.
    api->client_ = std::make_shared<WebDavClient>(address->server_url, std::move(transport),
                                                  api->basic_auth_, timeouts);
    api->server_url_ = std::move(address->server_url);
    api->user_ = std::move(address->user);
    api->root_ = std::move(address->root);
    api->downloader_config_ = std::make_shared<Cell<CloudAPIDownloaderConfig>>();
    api->quota_logged_ = std::make_shared<std::atomic<bool>>(false);
    api->login_info_ = std::move(login_info);
    return api;
}

std::string WebDavAPI::debug_text() const {
    // The password appears only as a length, the authorization header not at all, and addresses
    // pass through redact_text, so the text can go to a log.
    return fmt::format(
        "WebDavAPI {{ login_info: {}, client: WebDavClient {{ host: {} }}, server_url: {}, "
        "user: {}, root: {}, basic_auth: <redacted>, downloader_config: {} }}",
        cloudapi::storages::webdav::debug_text(login_info_), debug_quoted(http_client::redact_text(server_url_)),
        debug_quoted(http_client::redact_text(server_url_)), debug_quoted(user_), debug_quoted(root_),
        cloudapi::vfs::provider::debug_text(downloader_config()));
}

std::unique_ptr<CloudProvider> WebDavAPI::clone_box() const {
    // The copy constructor duplicates the strings but only the pointers to the shared parts.
    return std::unique_ptr<CloudProvider>(new WebDavAPI(*this));
}

Result<Bytes> WebDavAPI::save_to_messagepack() const { return encode_webdav_login_info(login_info_); }

CloudAPIDownloaderConfig WebDavAPI::downloader_config() const { return downloader_config_->get(); }

void WebDavAPI::set_downloader_config(const CloudAPIDownloaderConfig& config) {
    // Writes into the shared cell, so every copy of the account sees the new settings at its next
    // read.
    downloader_config_->set(config);
}

SharedHttpClient WebDavAPI::http_client() const {
    // The proxy is read from the settings on each call, so a change applies to clients fetched
    // afterwards. The transport given to create is not replaced by it.
    return get_http_client(true, true, downloader_config().api_proxy);
}

SharedHttpClient WebDavAPI::download_http_client(bool with_timeout) const {
    // File data goes through the data proxy, which is set apart from the API proxy used above.
    return get_http_client(with_timeout, false, downloader_config().data_proxy);
}

Task<Result<DownloadUrl>> WebDavAPI::get_download_url(const Entry& entry) {
    // Every id of the server starts with "/"; an entry restored from the
    // upload queue carries a placeholder id until its upload has run, which
    // names nothing on the server.
    const std::string id = entry.get_id();
    if (!id.starts_with('/')) {
        co_return fail(ErrorKind::NotFound, entry.get_path() + " is not uploaded yet");
    }
    DownloadUrl url;
    // The id brings its own leading slash, checked above, so the two parts are joined without a
    // separator.
    url.url = server_url_ + id;
    co_return url;
}

Task<Result<HeaderList>> WebDavAPI::download_request_headers(const Entry&, std::vector<std::string>) {
    // Neither the entry nor the cookies matter: the header built once in create serves all
    // downloads of the account.
    co_return HeaderList{{"authorization", basic_auth_}};
}

Task<Result<EntryPtr>> WebDavAPI::create_file(const Entry& parent, std::string name,
                                              std::uint64_t fh, std::uint32_t flags,
                                              bool create_local) {
    // Three readings of the clock, as for any new item.
    const FileTime created = filetime_now();
    const FileTime accessed = filetime_now();
    const FileTime written = filetime_now();
    // Nothing is sent to the server here; the id is worked out from the parent's id and the name
    // alone.
    EntryAttr attr = EntryAttr::make(unencoded_child_id(parent.get_id(), name), name,
                                     FileType::RegularFile, created, accessed, written);
    auto entry = std::make_shared<Entry>(Entry::make(std::move(attr), *this));
    // Without a local file the entry is complete already, and fh and flags go unused.
    if (!create_local) co_return entry;
    auto local = co_await entry->create_local_entry(fh, flags, false);
    if (!local) {
        TV_ERROR(kTarget, "create local file from create_file of {}/{} error {} fh={} flags={}",
                 parent.get_path(), name, local.error().diagnostic(), fh, flags);
        // The error is logged first because it is moved into the result here. The new entry is not
        // returned, so the caller gets either a usable entry or the error.
        co_return std::unexpected(std::move(local.error()));
    }
    co_return entry;
}

}  // namespace cloudapi::storages::webdav
