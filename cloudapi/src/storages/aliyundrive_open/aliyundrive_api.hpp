// An Aliyun Drive open-platform account (storage name "阿里云盘Open").
//
// Entry ids are {drive id} "_" {file id}; the root folder of a drive has
// the file id "root", and the account's root is its default drive's root.
// The account's other drives (the resource drive "资源库" and the backup
// drive "备份盘", when they differ from the default one) show as folders of
// the root. Every request of the account goes through one request core
// (call_api) that renews the access token through the token relay, paces
// the request with the account's throttles and retries passing failures.
//
// The four texts are the object's own; every other field is a shared cell,
// so copies made by clone_box share the login record, the token, the drive
// ids, the settings, the semaphore and the throttles. A lock is held only to
// copy or replace one cell, never across a request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storages/aliyundrive_open/records.hpp"
#include "storages/aliyundrive_open/upload_records.hpp"
#include "vfs/provider/api.hpp"
#include "storages/login_records.hpp"
#include "vfs/provider/cloud_api_config.hpp"
#include "http_client/http_client.hpp"
#include "http_client/request_with_log.hpp"
#include "kit/throttler.hpp"
#include "kit/async_semaphore.hpp"
#include "kit/cell.hpp"

namespace cloudapi::storages::aliyundrive_open {

using http_client::HttpClient;
using http_client::HttpHeaders;
using http_client::HttpMethod;
using kit::AsyncSemaphore;
using kit::Cell;
using kit::FileTime;
using kit::OrderedJson;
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
using vfs::provider::SharedHttpClient;
using vfs::provider::SpaceInfo;

inline constexpr const char* kAliyunDriveApiName = "阿里云盘Open";
inline constexpr const char* kAliyunResourceDriveName = "资源库";
inline constexpr const char* kAliyunBackupDriveName = "备份盘";

// The deployment setting of the open platform's API origin.
inline constexpr const char* kAliyunDriveApiVariable = "ALIYUNDRIVE_OPEN_API_URL";

// Where the account's requests go: the open platform's API origin and the
// token relay's origin, without a trailing "/". An empty one makes the
// requests that need it fail at once with GeneralFailure "<VARIABLE> is not
// set".
struct AliyunDriveEndpoints {
    std::string api_base;
    std::string relay_base;

    // The deployment's settings (ALIYUNDRIVE_OPEN_API_URL, TOKEN_RELAY_URL).
    static AliyunDriveEndpoints from_deployment();
};

// The saved login record: a MessagePack array of the four fields, texts and
// numbers in their shortest forms.
std::vector<std::uint8_t> encode_aliyundrive_login_info(const AliyunDriveLoginInfo& record);

// The new accounts' download settings: 2 threads and IPv4 only.
CloudAPIDownloaderConfig aliyundrive_default_downloader_config();

// The settings as the account keeps them: at most 6 download threads, reads
// of at least 512 KiB, and one upload thread or none.
CloudAPIDownloaderConfig normalise_aliyundrive_downloader_config(CloudAPIDownloaderConfig config);

// The expiry a download link carries in its first "x-oss-expires" query
// value that is an unsigned decimal number (Unix seconds) as a FILETIME;
// none without one, for text that is no URL, and for a time beyond FILETIME.
std::optional<FileTime> aliyundrive_link_expiry(std::string_view url);

// Splits an entry id at its first "_" and the next one: drive id and file
// id. PermissionDenied "invalid file_id" without any "_".
Result<std::pair<std::string, std::string>> split_aliyundrive_id(std::string_view id);

// The relay's token exchange: GET {relay}/access_token/{grant}/{value}, the
// value as one encoded path segment, up to 5 attempts 0.5 s apart. Neither
// the value nor the address appears in a log line or an error text.
Task<Result<RefreshTokenResult>> refresh_aliyundrive_token(
    std::shared_ptr<HttpClient> client, std::string relay_base, std::string grant, std::string value);

// Where the proof bytes of an upload start: the first 8 bytes of the MD5 of
// the access token as a big-endian number, modulo the size (0 when empty).
std::uint64_t aliyundrive_proof_offset(std::string_view access_token, std::uint64_t size);

class AliyunDriveOpenAPI final : public CloudProvider {
public:
    // new_aliyundrive_open_api: an account from fresh tokens, before its
    // set-up; a negative lifetime counts as 0.
    static std::shared_ptr<AliyunDriveOpenAPI> from_tokens(
        std::string access_token, std::string refresh_token, std::int64_t expires_in,
        AliyunDriveEndpoints endpoints = AliyunDriveEndpoints::from_deployment());
    // An account rebuilt from its saved record: no access token yet.
    static std::shared_ptr<AliyunDriveOpenAPI> restored(
        std::string username, AliyunDriveLoginInfo login_info,
        AliyunDriveEndpoints endpoints = AliyunDriveEndpoints::from_deployment());

    // ---- set-up and token -------------------------------------------------------
    // init_aliyundrive_open_api: fills the user and drive fields.
    Task<VoidResult> init();
    // Makes the access token usable, renewing it through the relay when it
    // is empty or due within 10 s, or when `rejected` is still the stored
    // token (the platform refused it).
    Task<VoidResult> ensure_access_token(std::optional<std::string> rejected = std::nullopt);
    std::string current_access_token() const { return access_token_->get(); }
    AliyunDriveLoginInfo get_login_info() const { return login_info_->get(); }
    void set_login_info(AliyunDriveLoginInfo record) { login_info_->set(std::move(record)); }
    const AliyunDriveEndpoints& endpoints() const { return *endpoints_; }

    // ---- request core --------------------------------------------------------------
    // Sends {api base}{path} with the fixed headers and the bearer token and
    // returns the 2xx reply's text (see request_core.cpp for the rules).
    Task<Result<std::string>> call_api(std::string path, HttpMethod method,
                                       std::optional<OrderedJson> body,
                                       std::optional<HttpHeaders> extra_headers = std::nullopt);
    // call_api with the reply read as T.
    template <class T>
    Task<Result<T>> call_api_as(std::string path, HttpMethod method, std::optional<OrderedJson> body) {
        auto text = co_await call_api(std::move(path), method, std::move(body));
        if (!text) co_return std::unexpected(std::move(text.error()));
        co_return parse_reply<T>(*text);
    }

    // parse_file_id: loads the account's drive ids once, then splits the id.
    Task<Result<std::pair<std::string, std::string>>> parse_file_id(std::string id);
    // One delete (or trash) request per id, in order, stopping at the first failure.
    Task<VoidResult> delete_file_ids(std::vector<std::string> ids, bool permanently);
    // One copy or move request per id into the folder, in order, stopping at
    // the first failure.
    Task<VoidResult> copy_file_ids(std::string to_folder_id, std::vector<std::string> ids);
    Task<VoidResult> move_file_ids(std::string to_folder_id, std::vector<std::string> ids);
    // The shared body of listing and search.
    Task<Result<EntryList>> list_files(const Entry& folder, std::string drive_id, std::string file_id,
                                       std::optional<std::string> query);
    // The entry of a listed item (entry_from_file_item); the drive id is
    // the listed drive's.
    EntryPtr entry_from_file_item(const FileItem& item, std::string_view listed_drive_id) const;

    std::map<std::string, std::string> clone_sub_drive_ids() const { return sub_drive_ids_->get(); }
    std::optional<std::string> resource_drive_id() const { return resource_drive_id_->get(); }
    std::optional<std::string> backup_drive_id() const { return backup_drive_id_->get(); }
    bool drive_ids_loaded() const { return drive_ids_loaded_->get(); }
    const std::string& default_drive_id() const { return default_drive_id_; }
    std::string nick_name() const { return nick_name_; }

    // ---- storage interface ----------------------------------------------------------
    std::string debug_text() const override;
    std::unique_ptr<CloudProvider> clone_box() const override;
    VoidResult load_from_messagepack(std::span<const std::uint8_t> bytes) override;
    std::string api_name() const override { return kAliyunDriveApiName; }
    std::string api_user() const override { return username_; }
    std::string user_name() const override { return nick_name_; }
    std::string root_id() const override { return root_id_; }
    std::uint8_t storage_kind() const override { return 1; }
    std::uint8_t hash_kind() const override { return 1; }
    bool is_cloud_account() const override { return true; }
    bool file_report_flag() const override { return true; }
    bool supports_search() const override { return true; }
    bool supports_copy() const override { return true; }
    bool supports_login_reload() const override { return true; }
    bool is_same_api(std::string_view name, std::string_view user) const override;
    Task<bool> is_login_valid() override;
    void on_entry_removed(std::string_view path) override {}
    Result<Bytes> save_to_messagepack() const override;
    CloudAPIDownloaderConfig downloader_config() const override;
    void set_downloader_config(const CloudAPIDownloaderConfig& config) override;
    Task<Result<std::vector<CloudMembership>>> get_cloud_memberships() override;
    SharedHttpClient http_client() const override;
    SharedHttpClient download_http_client(bool with_timeout) const override;
    Task<Result<SpaceInfo>> get_space_info(const Entry& entry) override;

    Task<Result<EntryPtr>> create_folder(const Entry& parent, std::string name) override;
    Task<VoidResult> delete_entry(const Entry& entry, bool permanently) override;
    Task<VoidResult> delete_entries(std::vector<Entry> entries, bool permanently) override;
    Task<VoidResult> delete_by_id(std::string id, bool permanently) override;
    Task<VoidResult> rename_entry(const Entry& entry, std::string new_name, NameTaken taken) override;
    Task<VoidResult> copy_entry(const Entry& entry, const Entry& to_folder) override;
    Task<VoidResult> copy_entries(std::vector<Entry> entries, const Entry& to_folder) override;
    Task<VoidResult> move_entry(const Entry& entry, const Entry& to_folder, std::string new_name,
                                NameTaken taken) override;
    Task<VoidResult> move_entries(std::vector<Entry> entries, const Entry& to_folder) override;
    Task<Result<EntryList>> get_subfiles(const Entry& folder) override;
    Task<Result<EntryList>> search(const Entry& folder, std::string keyword) override;

    Task<Result<DownloadUrl>> get_download_url(const Entry& entry) override;
    std::optional<FileTime> download_url_expiry(std::string_view url) const override;
    std::string user_agent() const override;
    Task<VoidResult> throttle_download(const Entry& entry, std::string url) override;

    // Creates the file from its content hash; otherwise saves the part
    // upload the platform opened and fails with CantRapidUpload.
    Task<VoidResult> rapid_upload(EntryPtr entry, bool plain, TransferTask& task) override;
    // One more attempt after the platform refused the remembered hash.
    Task<VoidResult> upload(EntryPtr entry, std::uint64_t fh, bool plain, TransferTask& task) override;

    Task<Result<FileDetailProperties>> get_file_detail_properties(const Entry& entry) override;

private:
    AliyunDriveOpenAPI() = default;
    // The cells of a new account.
    static std::shared_ptr<AliyunDriveOpenAPI> fresh(AliyunDriveEndpoints endpoints);
    // Stores the drive ids of a drive-info reply (steps shared by the
    // set-up and parse_file_id).
    void store_drive_ids(const GetDriveInfoResult& info);
    // Batch moves and copies: entries with custom data one by one, the
    // rest in one loop.
    Task<VoidResult> transfer_entries(std::vector<Entry> entries, const Entry& to_folder, bool move);
    Task<VoidResult> send_file_ids(std::string path, std::string to_folder_id, std::vector<std::string> ids);
    Task<VoidResult> renew_token(AliyunDriveLoginInfo login);
    // ---- uploads ----
    Task<Result<CreateFileResult>> create_cloud_file(const CreateFileBody& body);
    // Base64 of at most 8 content bytes at the proof offset; none when the
    // token or the read fails.
    Task<std::optional<std::string>> compute_proof_code(EntryPtr entry);
    Task<VoidResult> upload_attempt(EntryPtr entry, std::uint64_t fh, bool plain, TransferTask& task);
    // The saved part upload, or a new one from rapid_upload; none when the
    // file was created from its hash.
    Task<Result<std::optional<FileUploadToken>>> upload_token_of(EntryPtr entry, bool plain,
                                                                              TransferTask& task);
    // Takes the parts the platform holds out of the token's list.
    Task<VoidResult> drop_stored_parts(const std::string& drive_id, FileUploadToken& token);

    std::string username_;
    std::string nick_name_;
    std::shared_ptr<Cell<AliyunDriveLoginInfo>> login_info_;
    std::shared_ptr<AsyncSemaphore> refresh_token_semaphore_;
    std::shared_ptr<Cell<std::string>> access_token_;
    std::string default_drive_id_;
    std::string root_id_;
    std::shared_ptr<Cell<std::optional<std::string>>> resource_drive_id_;
    std::shared_ptr<Cell<std::optional<std::string>>> backup_drive_id_;
    std::shared_ptr<Cell<bool>> drive_ids_loaded_;
    std::shared_ptr<Cell<CloudAPIDownloaderConfig>> downloader_config_;
    std::shared_ptr<Cell<std::map<std::string, std::string>>> sub_drive_ids_;
    std::shared_ptr<Throttler> file_list_throttle_;
    std::shared_ptr<Throttler> get_download_url_throttle_;
    std::shared_ptr<Throttler> rest_api_throttle_;
    std::shared_ptr<Throttler> download_request_throttle_;
    std::shared_ptr<const AliyunDriveEndpoints> endpoints_;
};

}  // namespace cloudapi::storages::aliyundrive_open
