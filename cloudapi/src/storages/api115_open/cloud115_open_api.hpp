// A 115 account signed in through the 115 open platform (storage kind
// "115open"). Entry ids are the platform's file ids; the root folder's id is
// "0". Every request goes through the request policy (request_policy.hpp)
// with the account's throttle and access token (access_token.hpp).
//
// Copies made by clone_box share the tokens, the download settings, the
// throttle and the renewal state; whether tokens come from the token relay
// (`server_refresh_token`) is fixed per object when it is built.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vfs/provider/api.hpp"
#include "storages/api115_open/upload_records.hpp"
#include "storages/login_records.hpp"
#include "vfs/provider/cloud_api_config.hpp"
#include "kit/throttler.hpp"
#include "kit/async_semaphore.hpp"
#include "kit/cell.hpp"
#include "kit/saturating.hpp"

namespace cloudapi::storages::api115_open {

using kit::AsyncSemaphore;
using kit::Cell;
using kit::FileTime;
using kit::Result;
using kit::Task;
using kit::Throttler;
using kit::VoidResult;
using transfers::queue::TransferTask;
using vfs::entry::Entry;
using vfs::entry::EntryPtr;
using vfs::provider::Bytes;
using vfs::provider::CloudAPIDownloaderConfig;
using vfs::provider::CloudMembership;
using vfs::provider::CloudProvider;
using vfs::provider::NameTaken;
using vfs::provider::DownloadUrl;
using vfs::provider::EntryList;
using vfs::provider::FileDetailProperties;
using vfs::provider::OfflineFileList;
using vfs::provider::SharedHttpClient;
using vfs::provider::SpaceInfo;

using Cloud115OpenLogin = Cloud115OpenLoginInfo;

// The rate of every account's throttle, the default and the upper bound of
// max_queries_per_second: CLOUD115OPEN_MAX_REQUST_PER_SECOND, 5.0 when
// unset or unreadable.
double cloud115open_max_requests_per_second();
// The application id of the sign-in: CLOUD115_APP_ID, "684027279" when unset.
std::string cloud115_app_id();

inline constexpr const char* kCloud115OpenUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/93.0.4577.63 Safari/537.36 Edg/93.0.961.47";

// The saved login record: a MessagePack array of the two tokens (shortest
// string headers) and the expiry (shortest unsigned form).
std::vector<std::uint8_t> encode_115open_login_info(const Cloud115OpenLogin& login);

class Cloud115OpenAPI final : public CloudProvider {
public:
    // The state every copy of one account shares.
    struct Shared {
        explicit Shared(Cloud115OpenLogin login);

        Cell<Cloud115OpenLogin> login_info;
        Cell<CloudAPIDownloaderConfig> downloader_config;
        // One renewal (refresh or reload) of the account at a time.
        AsyncSemaphore refresh_token_semaphore{1};
        std::shared_ptr<Throttler> throttler;
        // Unix seconds of the last local refresh attempt.
        Cell<std::uint64_t> last_refresh_token_time{0};
        // Set once the platform refused the refresh token.
        Cell<bool> refresh_token_is_invalid{false};
        // The object-store credentials fetched last, and one fetch at a time.
        Cell<std::optional<UploadToken>> upload_token;
        AsyncSemaphore upload_token_semaphore{1};
    };

    // new_cloud115_open_api: reads sync_with_cloud into server_refresh_token.
    static std::shared_ptr<Cloud115OpenAPI> create(std::string user_id, Cloud115OpenLogin login);
    // The same with the relay choice given.
    static std::shared_ptr<Cloud115OpenAPI> create(std::string user_id, Cloud115OpenLogin login,
                                                   bool server_refresh_token);

    const std::string& user_id() const { return *user_id_; }
    bool server_refresh_token() const { return server_refresh_token_; }
    Shared& shared() const { return *shared_; }
    std::shared_ptr<Shared> shared_handle() const { return shared_; }
    Cloud115OpenLogin login_info() const { return shared_->login_info.get(); }

    std::string debug_text() const override;
    std::unique_ptr<CloudProvider> clone_box() const override;
    VoidResult load_from_messagepack(std::span<const std::uint8_t> bytes) override;
    std::string api_name() const override { return "115open"; }
    std::string api_user() const override { return *user_id_; }
    std::string user_name() const override { return *user_id_; }
    std::string root_id() const override { return "0"; }
    std::uint8_t storage_kind() const override { return 1; }
    std::uint8_t hash_kind() const override { return 1; }
    bool is_cloud_account() const override { return true; }
    bool supports_offline_task_list(const Entry&) const override { return true; }
    bool supports_offline_download() const override { return true; }
    bool supports_search() const override { return true; }
    bool supports_copy() const override { return true; }
    bool supports_login_reload() const override { return true; }
    bool is_same_api(std::string_view name, std::string_view user) const override;

    Result<Bytes> save_to_messagepack() const override;
    CloudAPIDownloaderConfig downloader_config() const override;
    // Caps max_download_threads at 2 and max_queries_per_second at the
    // tunable (0 or below gives the tunable); the throttle keeps its rate.
    void set_downloader_config(const CloudAPIDownloaderConfig& config) override;
    Task<Result<std::vector<CloudMembership>>> get_cloud_memberships() override;
    SharedHttpClient http_client() const override;
    SharedHttpClient download_http_client(bool with_timeout) const override;
    Task<Result<SpaceInfo>> get_space_info(const Entry& entry) override;

    // A folder named as the platform reports it (the requested name when
    // that is no single file name).
    Task<Result<EntryPtr>> create_folder(const Entry& parent, std::string name) override;
    Task<VoidResult> delete_entry(const Entry& entry, bool permanently) override;
    // One request for all; an empty list sends nothing.
    Task<VoidResult> delete_entries(std::vector<Entry> entries, bool permanently) override;
    Task<VoidResult> delete_by_id(std::string id, bool permanently) override;
    // A file keeps its stored extension (see entry_rules.hpp); the stored
    // name becomes the entry's original name.
    Task<VoidResult> rename_entry(const Entry& entry, std::string new_name, NameTaken taken) override;
    Task<VoidResult> copy_entry(const Entry& entry, const Entry& to_folder) override;
    // One request for all, even for none.
    Task<VoidResult> copy_entries(std::vector<Entry> entries, const Entry& to_folder) override;
    Task<VoidResult> move_entry(const Entry& entry, const Entry& to_folder, std::string new_name,
                                NameTaken taken) override;
    Task<VoidResult> move_entries(std::vector<Entry> entries, const Entry& to_folder) override;
    Task<Result<EntryList>> get_subfiles(const Entry& folder) override;
    Task<Result<EntryList>> search(const Entry& folder, std::string keyword) override;

    // Up to 5 requests of "/open/ufile/downurl" by the entry's pick code.
    Task<Result<DownloadUrl>> get_download_url(const Entry& entry) override;
    std::optional<FileTime> download_url_expiry(std::string_view url) const override;
    std::string user_agent() const override { return kCloud115OpenUserAgent; }
    bool reget_download_url_on_error() const override { return true; }

    // By content hash: done when the platform holds the content; else the
    // pending upload's state is left on the entry and the error says
    // "can't rapid upload".
    Task<VoidResult> rapid_upload(EntryPtr entry, bool plain, TransferTask& task) override;
    // A rapid upload first; else 16 MiB parts into the object store named by
    // the platform, resumed from the entry's saved state, completed with the
    // platform's callback.
    Task<VoidResult> upload(EntryPtr entry, std::uint64_t fh, bool plain, TransferTask& task) override;

    // Not for the root folder ("0").
    Task<Result<FileDetailProperties>> get_file_detail_properties(const Entry& entry) override;

    // The links in batches of 115; finished downloads are announced by a
    // short background watch. Fails when every link was refused.
    Task<VoidResult> add_offline_files(const Entry& to_folder, std::vector<std::string> urls) override;
    Task<VoidResult> remove_offline_files(std::vector<std::string> info_hashes, bool delete_files) override;
    Task<Result<OfflineFileList>> get_offline_files(std::uint32_t page) override;
    // The tasks whose destination is the folder: page 1, or every page.
    Task<Result<OfflineFileList>> get_offline_files_by_path(const Entry& folder, bool all_pages) override;

    // Forgets the account at the token relay; the outcome is ignored.
    Task<VoidResult> on_api_removed() override;

private:
    Cloud115OpenAPI() = default;

    std::shared_ptr<const std::string> user_id_;
    std::shared_ptr<Shared> shared_;
    bool server_refresh_token_ = false;
};

// The space figures of the account as whole bytes: fraction dropped, NaN
// and negative figures 0, 2^63 and beyond 2^63 - 1.
std::uint64_t space_figure_bytes(double size);

}  // namespace cloudapi::storages::api115_open
