// A 189 Cloud account (storage name "天翼云盘"): its personal space and the
// family spaces it belongs to. Entry ids are the service's file ids; an
// entry inside a family space carries "_" and the family id after its file
// id, and each family space shows in the personal root "-11" as a folder
// whose id is "_" and the family id.
//
// Every request is signed with the account's session (request.hpp), which
// renews itself from the access token. Copies made by clone_box share the
// login record, the download settings and the service addresses, so a
// session renewed through one copy serves them all.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vfs/provider/api.hpp"
#include "storages/api189/hosts.hpp"
#include "storages/login_records.hpp"
#include "vfs/provider/cloud_api_config.hpp"
#include "kit/cell.hpp"

namespace cloudapi::storages::api189 {

using kit::Cell;
using kit::FileTime;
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
using vfs::provider::SharedHttpClient;
using vfs::provider::SpaceInfo;

inline constexpr const char* kCloud189Name = "天翼云盘";
inline constexpr const char* kCloud189Root = "-11";
inline constexpr const char* kCloud189UserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/87.0.4280.88 Safari/537.36";
inline constexpr const char* kCloud189Target = "cloudapi::api::api189";

// The download settings of a new account: three download and two upload
// threads, the rest as every account has them.
CloudAPIDownloaderConfig cloud189_default_downloader_config();

class Cloud189API final : public CloudProvider {
public:
    Cloud189API(std::string user_name, Cloud189LoginInfo login_info, Cloud189Hosts hosts,
                CloudAPIDownloaderConfig config = cloud189_default_downloader_config());

    // A copy of the login record, taken under its read lock.
    Cloud189LoginInfo read_login_info_189() const;
    // Replaces the whole login record under its write lock.
    void replace_login_info_189(Cloud189LoginInfo record);
    const Cloud189Hosts& hosts() const { return *shared_->hosts; }

    std::string debug_text() const override;
    std::unique_ptr<CloudProvider> clone_box() const override;
    // The current record, else the older four-field one; the user name of
    // the object is not touched.
    VoidResult load_from_messagepack(std::span<const std::uint8_t> bytes) override;
    std::string api_name() const override { return kCloud189Name; }
    std::string api_user() const override { return user_name_; }
    std::string user_name() const override { return user_name_; }
    std::string root_id() const override { return kCloud189Root; }
    std::uint8_t storage_kind() const override { return 1; }
    std::uint8_t hash_kind() const override { return 0; }
    bool is_cloud_account() const override { return true; }
    bool supports_search() const override { return true; }
    bool supports_copy() const override { return true; }
    bool account_report_flag() const override { return true; }
    bool supports_login_reload() const override { return true; }

    Result<Bytes> save_to_messagepack() const override;
    CloudAPIDownloaderConfig downloader_config() const override;
    void set_downloader_config(const CloudAPIDownloaderConfig& config) override;
    SharedHttpClient http_client() const override;
    SharedHttpClient download_http_client(bool with_timeout) const override;
    // Capacity, used and available bytes of the account.
    Task<Result<SpaceInfo>> get_space_info(const Entry& entry) override;

    Task<Result<EntryPtr>> create_folder(const Entry& parent, std::string name) override;
    Task<VoidResult> delete_entry(const Entry& entry, bool permanently) override;
    // One batch task per space; the trash is the only destination.
    Task<VoidResult> delete_entries(std::vector<Entry> entries, bool permanently) override;
    // A file of the personal space by its id; an id of a family entry is refused.
    Task<VoidResult> delete_by_id(std::string id, bool permanently) override;
    Task<VoidResult> rename_entry(const Entry& entry, std::string new_name, NameTaken taken) override;
    Task<VoidResult> copy_entry(const Entry& entry, const Entry& to_folder) override;
    // One batch task; entries of another space than the target's are refused.
    Task<VoidResult> copy_entries(std::vector<Entry> entries, const Entry& to_folder) override;
    Task<VoidResult> move_entry(const Entry& entry, const Entry& to_folder, std::string new_name,
                                NameTaken taken) override;
    Task<VoidResult> move_entries(std::vector<Entry> entries, const Entry& to_folder) override;
    Task<Result<EntryList>> get_subfiles(const Entry& folder) override;
    Task<Result<EntryList>> search(const Entry& folder, std::string keyword) override;

    Task<Result<DownloadUrl>> get_download_url(const Entry& entry) override;
    // The first readable "Expires" (seconds) or "expired" (milliseconds)
    // of the link's query.
    std::optional<FileTime> download_url_expiry(std::string_view url) const override;
    std::string user_agent() const override { return kCloud189UserAgent; }
    bool reget_download_url_on_error() const override { return true; }

    Task<Result<std::uint64_t>> write(const Entry& entry, std::uint64_t fh, std::uint64_t offset,
                                      std::span<const std::uint8_t> data) override;

    // Announces the file; success when the service already held its
    // content, else RapidUpload CantRapidUpload with the upload state kept
    // in the entry.
    Task<VoidResult> rapid_upload(EntryPtr entry, bool plain, TransferTask& task) override;
    // Sends the slices the service does not hold yet and commits.
    Task<VoidResult> upload(EntryPtr entry, std::uint64_t fh, bool plain,
                            TransferTask& task) override;

private:
    struct Shared {
        Cell<Cloud189LoginInfo> login_info;
        Cell<CloudAPIDownloaderConfig> downloader_config;
        std::shared_ptr<const Cloud189Hosts> hosts;
    };

    Task<Result<EntryList>> list_files_189(const Entry& folder, std::optional<std::string> keyword);
    Task<EntryList> family_folders();
    Task<VoidResult> create_batch_task(std::string type, std::vector<Entry> entries,
                                       const Entry* target);
    Task<VoidResult> init_189_upload(EntryPtr entry, TransferTask& task);

    std::string user_name_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace cloudapi::storages::api189
