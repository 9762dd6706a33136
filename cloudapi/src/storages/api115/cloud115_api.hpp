// A 115 web account (storage kind "115"): the retired cookie-based storage.
// Its session is the four cookies CID, UID, SEID and KID of a signed-in
// browser. Saved accounts still load and their files can still be read
// through the enciphered download-address request (download_url.hpp);
// every other file, offline-task and sharing operation ends with the
// removal error (removal_error.hpp) and sends nothing.
//
// Copies made by clone_box share every cell of `Shared` (settings,
// throttles, host rotations, times and task handles); texts are copied.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vfs/provider/api.hpp"
#include "storages/api115/cipher.hpp"
#include "storages/api115/cookie_jar.hpp"
#include "storages/api115/events/cloud_events.hpp"
#include "storages/login_records.hpp"
#include "vfs/provider/cloud_api_config.hpp"
#include "kit/throttler.hpp"
#include "kit/cell.hpp"
#include "kit/filetime.hpp"
#include "kit/task_handle.hpp"

namespace cloudapi::storages::api115 {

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
using vfs::provider::CloudEventsResult;
using vfs::provider::CloudMembership;
using vfs::provider::CloudProvider;
using vfs::provider::NameTaken;
using vfs::provider::DownloadUrl;
using vfs::provider::EntryList;
using vfs::provider::FileDetailProperties;
using vfs::provider::HeaderList;
using vfs::provider::OfflineFileList;
using vfs::provider::SharedHttpClient;
using vfs::provider::SpaceInfo;

using Cloud115Login = Cloud115LoginInfo;

// Membership state; nothing fills it (the refresh is retired).
struct VipInfo {
    std::int32_t vip = 0;
    std::int32_t foreever = 0;
    std::optional<std::int32_t> expire;

    bool operator==(const VipInfo&) const = default;
};

// Hands out the hosts of its list in turn, from the first again after the
// last.
class HostCycle {
public:
    explicit HostCycle(std::vector<std::string> hosts) : hosts_(std::move(hosts)) {}
    std::string next();
    const std::vector<std::string>& hosts() const { return hosts_; }

private:
    std::mutex mutex_;
    const std::vector<std::string> hosts_;
    std::size_t at_ = 0;
};

// The saved login record: fixarray of cid, uid, seid, kid; the byte fields
// as arrays of one unsigned integer per byte (never bin), uid as a string,
// every header in its shortest form.
std::vector<std::uint8_t> encode_115_login_info(const Cloud115Login& login);

class Cloud115API final : public CloudProvider {
public:
    // The state every copy of one account shares.
    struct Shared {
        Shared();

        Cell<VipInfo> vip_info;
        Cell<CloudAPIDownloaderConfig> downloader_config;
        std::shared_ptr<Throttler> throttle_for_webapi;
        HostCycle cycle_for_webapi;
        std::shared_ptr<Throttler> throttle_for_proapi;
        HostCycle cycle_for_proapi;
        std::shared_ptr<Throttler> throttle_for_uplb;
        std::shared_ptr<Throttler> throttle_for_rest;
        // FILETIME values, the Unix epoch at first.
        // The cloud events' times and task handles; its tasks end with it.
        std::shared_ptr<events::CloudEvents> events;
    };

    // parse_cookie_string: the account of the session cookies in `jar`
    // (whatever their domain, path or expiry; the last of one name wins).
    // InvalidData "invalid cid format <CID>" and GeneralFailure "invalid
    // seid format <SEID>" for values that are not hexadecimal text (CID
    // first); a KID that is not gives an empty kid. Missing cookies count
    // as empty texts.
    static Result<std::shared_ptr<Cloud115API>> from_cookie_jar(const CookieJar& jar,
                                                                std::shared_ptr<const Cloud115Cipher> cipher);

    const std::string& uid() const { return uid_; }
    const std::string& username() const { return username_; }
    void set_username(std::string name) { username_ = std::move(name); }
    // "CID=...; UID=...; SEID=...; KID=..." with the raw cookie values.
    const std::string& cookie_string() const { return cookie_string_; }
    const Cloud115Login& login_info() const { return login_info_; }
    bool web_client() const { return web_client_; }
    const Cloud115Cipher& cipher() const { return *cipher_; }
    Shared& shared() const { return *shared_; }

    // The throttle of a request URL's host class: web API, pro API, upload
    // balancer, else the rest (an unset host matches nothing).
    std::shared_ptr<Throttler> throttle_for_url(std::string_view url) const;

    std::string debug_text() const override;
    std::unique_ptr<CloudProvider> clone_box() const override;
    std::string api_name() const override { return "115"; }
    std::string api_user() const override { return uid_; }
    std::string user_name() const override { return username_; }
    std::string root_id() const override { return "0"; }
    std::uint8_t storage_kind() const override { return 1; }
    std::uint8_t hash_kind() const override { return 1; }
    bool is_cloud_account() const override { return true; }
    bool supports_offline_task_list(const Entry&) const override { return true; }
    bool supports_offline_download() const override { return true; }
    bool supports_search() const override { return true; }
    bool supports_copy() const override { return true; }
    bool supports_shared_link(const Entry&) const override { return true; }
    bool is_deprecated() const override { return true; }
    bool supports_cloud_events() const override { return true; }
    bool is_same_api(std::string_view name, std::string_view user) const override;

    Result<Bytes> save_to_messagepack() const override;
    CloudAPIDownloaderConfig downloader_config() const override;
    // Download threads at most 2; a rate that is not above 0 (NaN included)
    // or is above MAX_QPS_115_MAX becomes MAX_QPS_115_MAX; the web API,
    // upload and rest throttles take the rate, the pro API throttle 0.8
    // times it.
    void set_downloader_config(const CloudAPIDownloaderConfig& config) override;
    // The removal error: the membership refresh is retired.
    Task<Result<std::vector<CloudMembership>>> get_cloud_memberships() override;
    SharedHttpClient http_client() const override;
    SharedHttpClient download_http_client(bool with_timeout) const override;
    Task<Result<SpaceInfo>> get_space_info(const Entry& entry) override;

    // Retired: the removal error, except that the list operations succeed
    // on an empty list.
    Task<Result<EntryPtr>> create_folder(const Entry& parent, std::string name) override;
    Task<VoidResult> delete_entry(const Entry& entry, bool permanently) override;
    Task<VoidResult> delete_entries(std::vector<Entry> entries, bool permanently) override;
    Task<VoidResult> delete_by_id(std::string id, bool permanently) override;
    Task<VoidResult> rename_entry(const Entry& entry, std::string new_name, NameTaken taken) override;
    Task<VoidResult> rename_entries(std::vector<std::pair<Entry, std::string>> renames) override;
    Task<VoidResult> copy_entry(const Entry& entry, const Entry& to_folder) override;
    Task<VoidResult> copy_entries(std::vector<Entry> entries, const Entry& to_folder) override;
    Task<VoidResult> move_entry(const Entry& entry, const Entry& to_folder, std::string new_name,
                                NameTaken taken) override;
    Task<VoidResult> move_entries(std::vector<Entry> entries, const Entry& to_folder) override;
    Task<Result<EntryList>> get_subfiles(const Entry& folder) override;
    Task<Result<EntryList>> search(const Entry& folder, std::string keyword) override;

    // See download_url.hpp.
    Task<Result<DownloadUrl>> get_download_url(const Entry& entry) override;
    std::optional<FileTime> download_url_expiry(std::string_view url) const override;
    // The account's own User-Agent when its settings name a valid one, else
    // the 115 web default.
    std::string user_agent() const override;
    Task<Result<HeaderList>> download_request_headers(const Entry& entry, std::vector<std::string> cookies) override;
    bool reget_download_url_on_error() const override { return true; }

    // "get root properties is unsupported" for the root ("0"), else the
    // removal error.
    Task<Result<FileDetailProperties>> get_file_detail_properties(const Entry& entry) override;
    // The links joined with "\n" are judged as one text: a readable shared
    // folder tree or any link gives the removal error, a tree that does not
    // read InvalidJsonString, a text without links succeeds.
    Task<VoidResult> add_offline_files(const Entry& to_folder, std::vector<std::string> urls) override;
    Task<VoidResult> remove_offline_files(std::vector<std::string> info_hashes, bool delete_files) override;
    Task<Result<OfflineFileList>> get_offline_files(std::uint32_t page) override;
    Task<Result<OfflineFileList>> get_offline_files_by_path(const Entry& folder, bool all_pages) override;
    // UrlParse for a link that is no absolute URL, InvalidData "invalid
    // share link" for one without a hierarchical path, else the removal error.
    Task<VoidResult> add_shared_link(const Entry& to_folder, std::string shared_link_url,
                                     std::string shared_password) override;
    // The removal error: the session refresh is retired.
    Task<VoidResult> periodic_refresh(bool first_run) override;

    // Account hooks of the cloud events and uploads (events/account_events.cpp).
    // Every file written here is refused: every upload would refuse it.
    Task<Result<EntryPtr>> create_file(const Entry& parent, std::string name, std::uint64_t fh, std::uint32_t flags,
                                       bool create_local) override;
    Task<VoidResult> rapid_upload(EntryPtr entry, bool plain, TransferTask& task) override;
    Task<VoidResult> upload(EntryPtr entry, std::uint64_t fh, bool plain, TransferTask& task) override;
    Task<VoidResult> start_cloud_event_listene_in_background(std::shared_ptr<CloudProvider> self) override;
    Task<VoidResult> start_cloud_event_listener() override;
    Task<VoidResult> stop_cloud_event_listener() override;
    Task<Result<CloudEventsResult>> load_cloud_events(bool manual) override;
    bool is_cloud_event_listener_running() const override;
    // Cancels the account's background tasks.
    Task<VoidResult> on_api_removed() override;

private:
    Cloud115API() = default;

    std::string username_;
    std::string uid_;
    std::string cookie_string_;
    Cloud115Login login_info_;
    bool web_client_ = false;
    std::shared_ptr<const Cloud115Cipher> cipher_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace cloudapi::storages::api115
