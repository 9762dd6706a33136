// A WebDAV server as a cloud account (storage kind "WebDAV"). Entry ids are
// paths on the server relative to the account's address, percent-encoded
// (ids.hpp); the root folder's id is "/". Listings and space come from
// PROPFIND, folder creation from MKCOL, deletion from DELETE, rename and
// move from MOVE, reads go through the downloader's ranged GETs with the
// account's Basic authorization, and uploads are one streamed PUT.
//
// Copies made by clone_box share the client (and its transport), the
// download settings and the note that the missing quota was logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "vfs/provider/api.hpp"
#include "storages/webdav/client.hpp"
#include "storages/webdav/login_info.hpp"
#include "vfs/provider/cloud_api_config.hpp"
#include "kit/cell.hpp"

namespace cloudapi::storages::webdav {

using http_client::HttpClient;
using kit::Cell;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using transfers::queue::TransferTask;
using vfs::entry::Entry;
using vfs::entry::EntryPtr;
using vfs::provider::Bytes;
using vfs::provider::CloudAPIDownloaderConfig;
using vfs::provider::CloudProvider;
using vfs::provider::NameTaken;
using vfs::provider::DownloadUrl;
using vfs::provider::EntryList;
using vfs::provider::HeaderList;
using vfs::provider::SharedHttpClient;
using vfs::provider::SpaceInfo;

// What an account reports when its server gives no usable quota: 10 PiB
// total and free, nothing used.
inline constexpr std::uint64_t kWebDavFallbackSpace = 11258999068426240ULL;
// Stands for a reported available space of -3 (unlimited): 1 TiB.
inline constexpr std::uint64_t kWebDavUnlimitedSpace = 1099511627776ULL;
// The piece of a file read and handed to the upload request per step.
inline constexpr std::uint64_t kWebDavUploadChunk = 16ULL * 1024 * 1024;

class WebDavAPI final : public CloudProvider {
public:
    // new_webdav_api: UrlParse when the record's address is not an absolute
    // http or https URL. `transport` carries every request of the account.
    static Result<std::shared_ptr<WebDavAPI>> create(WebDavLoginInfo login_info,
                                                     std::shared_ptr<HttpClient> transport,
                                                     WebDavTimeouts timeouts = {});

    const WebDavLoginInfo& login_info() const { return login_info_; }
    const std::string& server_url() const { return server_url_; }
    const std::string& root() const { return root_; }
    const WebDavClient& client() const { return *client_; }

    std::string debug_text() const override;
    std::unique_ptr<CloudProvider> clone_box() const override;
    std::string api_name() const override { return "WebDAV"; }
    std::string api_user() const override { return user_; }
    std::string user_name() const override { return user_; }
    std::string root_id() const override { return "/"; }
    std::uint8_t storage_kind() const override { return 1; }
    std::uint8_t hash_kind() const override { return 3; }
    bool is_cloud_account() const override { return true; }

    Result<Bytes> save_to_messagepack() const override;
    CloudAPIDownloaderConfig downloader_config() const override;
    void set_downloader_config(const CloudAPIDownloaderConfig& config) override;
    SharedHttpClient http_client() const override;
    SharedHttpClient download_http_client(bool with_timeout) const override;
    // The quota of the server's root; the fallback figures when the server
    // has none (logged once per account) or the request fails. Never fails.
    Task<Result<SpaceInfo>> get_space_info(const Entry& entry) override;

    Task<Result<EntryPtr>> create_folder(const Entry& parent, std::string name) override;
    Task<VoidResult> delete_entry(const Entry& entry, bool permanently) override;
    Task<VoidResult> delete_by_id(std::string id, bool permanently) override;
    // MOVE within the folder; the server is told not to replace an item of
    // the new name (callers clear or refuse such a target first).
    Task<VoidResult> rename_entry(const Entry& entry, std::string new_name, NameTaken taken) override;
    // MOVE into the folder, not replacing; a folder's new id ends in "/".
    Task<VoidResult> move_entry(const Entry& entry, const Entry& to_folder, std::string new_name,
                                NameTaken taken) override;
    // The server keeps no time a client sets: a file's write time is kept
    // in the file properties (kept_times.hpp); access times are not kept
    // (Unsupported when only one is given), nor folders' times.
    Task<VoidResult> set_file_times(const Entry& entry, std::optional<kit::FileTime> access_time,
                                    std::optional<kit::FileTime> write_time) override;
    // The folder's items in the server's order. Items whose href lies
    // outside the account or whose name is not one safe path component are
    // left out.
    Task<Result<EntryList>> get_subfiles(const Entry& folder) override;

    // server_url followed by the entry's id; no request.
    Task<Result<DownloadUrl>> get_download_url(const Entry& entry) override;
    // Authorization with the account's Basic credentials.
    Task<Result<HeaderList>> download_request_headers(const Entry& entry,
                                                      std::vector<std::string> cookies) override;

    // A new local entry whose id is the unencoded path; the upload gives it
    // its encoded id.
    Task<Result<EntryPtr>> create_file(const Entry& parent, std::string name, std::uint64_t fh,
                                       std::uint32_t flags, bool create_local) override;
    // One PUT of the entry's content (read under `fh`) in 16 MiB chunks,
    // with its exact length; progress and pauses go through the task.
    Task<VoidResult> upload(EntryPtr entry, std::uint64_t fh, bool plain,
                            TransferTask& task) override;

private:
    WebDavAPI() = default;

    WebDavLoginInfo login_info_;
    std::shared_ptr<WebDavClient> client_;
    std::string server_url_;
    std::string user_;
    std::string root_;
    std::string basic_auth_;
    std::shared_ptr<Cell<CloudAPIDownloaderConfig>> downloader_config_;
    // Set once the account's missing quota has been logged.
    std::shared_ptr<std::atomic<bool>> quota_logged_;
};

}  // namespace cloudapi::storages::webdav
