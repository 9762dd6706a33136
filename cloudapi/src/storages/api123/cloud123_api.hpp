// A 123pan account (storage name "123云盘") reached through the 123pan
// open-platform REST API. Entry ids are the service's file numbers in
// decimal; the account's root folder is "0". Every request goes through the
// request core (request.hpp), which holds the bearer token valid through
// the token relay.
//
// Copies made by clone_box copy the account user and share everything else:
// the token record, the one-permit token lock, the display name, the
// download settings and the create-file rate limiter.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vfs/provider/api.hpp"
#include "storages/login_records.hpp"
#include "vfs/provider/cloud_api_config.hpp"
#include "kit/throttler.hpp"
#include "kit/async_semaphore.hpp"
#include "kit/cell.hpp"

namespace cloudapi::storages::api123 {

using kit::AsyncSemaphore;
using kit::Cell;
using kit::Result;
using kit::Task;
using kit::Throttler;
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
using vfs::provider::SharedHttpClient;
using vfs::provider::SpaceInfo;

inline constexpr const char* kCloud123Name = "123云盘";
inline constexpr const char* kCloud123LogTarget = "cloudapi::api::api123";

// Where an account's requests go: the open-platform API base and the token
// relay base, each followed directly by an endpoint path. Empty: requests
// that need it fail at once.
struct Cloud123Endpoints {
    std::string api_base;
    std::string relay_base;
};

// The open-platform API base of 123pan, unless CLOUD123_API_SERVER_URL
// replaces it.
inline constexpr const char* kCloud123ApiBase = "https://open-api.123pan.com";

// CLOUD123_API_SERVER_URL (read once and used unchanged) or the built-in
// base, and the token relay base of the deployment settings.
Cloud123Endpoints default_cloud123_endpoints();

// "123panTv2/V0.8.19 (<os type>; <os version>; x86_64)", built once.
const std::string& api123_user_agent();

class Cloud123API final : public CloudProvider {
public:
    // A new account object with the initial settings: download threads 4,
    // upload threads 2, the create-file limiter at 3 per second, no
    // display name.
    static std::shared_ptr<Cloud123API> create(Cloud123LoginInfo login_info, std::string user_id,
                                               Cloud123Endpoints endpoints = default_cloud123_endpoints());

    const Cloud123Endpoints& endpoints() const { return endpoints_; }
    std::string api_url(std::string_view path) const { return endpoints_.api_base + std::string(path); }

    Cloud123LoginInfo token_record() const { return login_info_->get(); }
    void set_token_record(Cloud123LoginInfo record) const { login_info_->set(std::move(record)); }
    AsyncSemaphore& refresh_token_lock() const { return *refresh_token_lock_; }
    Throttler& create_file_throttler() const { return *create_file_throttler_; }
    void set_nickname(std::string nickname) const { nickname_->set(std::move(nickname)); }
    // Set once while a sign-in builds the account, before it is shared.
    void set_user_id(std::string user_id) { user_id_ = std::move(user_id); }

    std::string debug_text() const override;
    std::unique_ptr<CloudProvider> clone_box() const override;
    VoidResult load_from_messagepack(std::span<const std::uint8_t> bytes) override;
    std::string api_name() const override { return kCloud123Name; }
    std::string api_user() const override { return user_id_; }
    std::string user_name() const override { return nickname_->get(); }
    std::string root_id() const override { return "0"; }
    std::uint8_t storage_kind() const override { return 1; }
    std::uint8_t hash_kind() const override { return 0; }

    bool is_cloud_account() const override { return true; }
    bool file_report_flag() const override { return true; }
    bool supports_offline_download() const override { return true; }
    bool supports_search() const override { return true; }
    bool supports_login_reload() const override { return true; }

    Result<Bytes> save_to_messagepack() const override;
    CloudAPIDownloaderConfig downloader_config() const override;
    // Stores the settings with at most 4 download threads, reads of at
    // least 512 KiB and one upload thread.
    void set_downloader_config(const CloudAPIDownloaderConfig& config) override;
    SharedHttpClient http_client() const override;
    SharedHttpClient download_http_client(bool with_timeout) const override;
    std::string user_agent() const override { return api123_user_agent(); }
    // Space used and total of the user information; free never below 0.
    Task<Result<SpaceInfo>> get_space_info(const Entry& entry) override;
    // With `first_run` set: the display name from the user information,
    // then the create-file rate from the request-rate table (3 per second
    // when that read fails). Without it: nothing.
    Task<VoidResult> periodic_refresh(bool first_run) override;

    Task<Result<EntryPtr>> create_folder(const Entry& parent, std::string name) override;
    Task<VoidResult> delete_entry(const Entry& entry, bool permanently) override;
    Task<VoidResult> delete_entries(std::vector<Entry> entries, bool permanently) override;
    Task<VoidResult> delete_by_id(std::string id, bool permanently) override;
    Task<VoidResult> rename_entry(const Entry& entry, std::string new_name, NameTaken taken) override;
    Task<VoidResult> move_entry(const Entry& entry, const Entry& to_folder, std::string new_name,
                                NameTaken taken) override;
    Task<VoidResult> move_entries(std::vector<Entry> entries, const Entry& to_folder) override;
    Task<Result<EntryList>> get_subfiles(const Entry& folder) override;
    Task<Result<EntryList>> search(const Entry& folder, std::string keyword) override;

    Task<Result<DownloadUrl>> get_download_url(const Entry& entry) override;
    // Every line of every text is one offline download; all are sent, and
    // the first failure is reported after the last.
    Task<VoidResult> add_offline_files(const Entry& to_folder, std::vector<std::string> urls) override;

    Task<VoidResult> rapid_upload(EntryPtr entry, bool plain, TransferTask& task) override;
    Task<VoidResult> upload(EntryPtr entry, std::uint64_t fh, bool plain, TransferTask& task) override;

private:
    Cloud123API() = default;

    std::shared_ptr<Cell<Cloud123LoginInfo>> login_info_;
    std::shared_ptr<AsyncSemaphore> refresh_token_lock_;
    std::string user_id_;
    std::shared_ptr<Cell<std::string>> nickname_;
    std::shared_ptr<Cell<CloudAPIDownloaderConfig>> downloader_config_;
    std::shared_ptr<Throttler> create_file_throttler_;
    Cloud123Endpoints endpoints_;
};

// The saved form of the token record: a MessagePack array of the two texts
// and the expiry, each in its shortest form.
Bytes encode_cloud123_login_info(const Cloud123LoginInfo& record);

}  // namespace cloudapi::storages::api123
