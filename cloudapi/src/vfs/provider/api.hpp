// The storage interface. Every cloud account, every local folder added as an
// account and the virtual storages (root, encrypted view, search folder) are
// objects of CloudProvider, held through shared pointers. The slots below
// are one table in a fixed order; a storage overrides what it supports and
// every other slot keeps the default documented beside it. Unsupported
// operations fail with the kind Unsupported and either "not supported" or
// the operation's text followed by the storage's api_name.
//
// A storage keeps its own state behind shared handles, so that a copy made
// by clone_box shares that state with its source. Every slot may run on any
// thread, concurrently with any other.
//
// Entry arguments are references to entries the caller keeps alive until
// the returned task has finished (callers co_await at once).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vfs/provider/name_taken.hpp"
#include "vfs/provider/types.hpp"
#include "vfs/provider/cloud_api_config.hpp"
#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"
#include "kit/filetime.hpp"
#include "kit/task.hpp"

namespace cloudapi::transfers::queue {
class TransferTask;
}  // namespace cloudapi::transfers::queue

namespace cloudapi::vfs::provider {

using kit::CoreError;
using kit::FileTime;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using transfers::queue::TransferTask;
using entry::Entry;
using entry::EntryPtr;

}  // namespace cloudapi::vfs::provider

namespace cloudapi::http_client {
class Client;
}  // namespace cloudapi::http_client

namespace cloudapi::vfs::provider {

using Bytes = std::vector<std::uint8_t>;
using EntryList = std::vector<EntryPtr>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;
using SharedHttpClient = std::shared_ptr<http_client::Client>;

// The User-Agent of download requests unless a storage names its own.
inline constexpr const char* kDefaultUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/118.0.0.0 Safari/537.36 Edg/118.0.2088.46";

// For storages whose renames and moves only change a name that is free:
// Unsupported for Replace, and for a move under another name than the
// entry's own (`new_name` given).
VoidResult plain_change_only(const Entry& entry, NameTaken taken,
                             const std::string* new_name = nullptr);

class CloudProvider {
public:
    virtual ~CloudProvider() = default;

    // ---- identity and saved login ------------------------------------------
    // 1. The storage's debug text.
    virtual std::string debug_text() const = 0;
    // 2. A new object of the same kind sharing every inner state handle.
    virtual std::unique_ptr<CloudProvider> clone_box() const = 0;
    // 3. Replaces the login state with a decoded login record.
    //    Default: Unsupported "not supported".
    virtual VoidResult load_from_messagepack(std::span<const std::uint8_t> bytes);
    // 4. Default: Unsupported "not supported".
    virtual VoidResult load_from_string(std::string_view text);
    // 5. The fixed storage name ("115open", "LocalFsAPI", "BaseFsApi", ...).
    virtual std::string api_name() const = 0;
    // 6. The account user, the second half of the registry key.
    virtual std::string api_user() const = 0;
    // 7. The account's display name.
    virtual std::string user_name() const = 0;
    // 8. The storage's own id of the account's top folder.
    virtual std::string root_id() const = 0;
    // 9. 0 local disk, 1 HTTP-readable storage, 3 virtual storage.
    virtual std::uint8_t storage_kind() const = 0;
    // 10. Which content digest the storage works with.
    virtual std::uint8_t hash_kind() const = 0;

    // ---- capability flags (default false) ----------------------------------
    virtual bool is_cloud_account() const;             // 11
    virtual bool skip_account_sync() const;            // 12
    virtual bool bypass_dir_cache() const;             // 13
    virtual bool is_local() const;                     // 14
    virtual bool is_search() const;                    // 15
    virtual bool supports_offline_task_list(const Entry& entry) const;  // 16
    virtual bool file_report_flag() const;             // 17
    virtual bool supports_offline_download() const;    // 18
    virtual bool supports_search() const;              // 19
    virtual bool supports_copy() const;                // 20
    virtual bool supports_shared_link(const Entry& folder) const;  // 21
    virtual bool account_report_flag() const;          // 22
    virtual bool is_deprecated() const;                // 23
    virtual bool supports_cloud_events() const;        // 24
    virtual bool supports_login_reload() const;        // 25
    // 26. Default: both equal this storage's api_name and api_user.
    virtual bool is_same_api(std::string_view name, std::string_view user) const;

    // ---- account hooks, configuration and queries ---------------------------
    // 27. Default: true.
    virtual Task<bool> is_login_valid();
    // 28. Default: drops the handle and succeeds.
    virtual VoidResult on_entry_created(EntryPtr entry);
    // 29. Default: does nothing.
    virtual void on_entry_removed(std::string_view path);
    // 30. The login record's MessagePack bytes. Default: Unsupported "not supported".
    virtual Result<Bytes> save_to_messagepack() const;
    // 31. A snapshot. Default: the built-in configuration (no proxies).
    virtual CloudAPIDownloaderConfig downloader_config() const;
    // 32. Default: ignores the call.
    virtual void set_downloader_config(const CloudAPIDownloaderConfig& config);
    // 33. Default: an empty list.
    virtual Task<Result<std::vector<CloudMembership>>> get_cloud_memberships();
    // 34. The shared client of API requests. Default: 60 s time-out,
    //     redirects followed, no proxy.
    virtual SharedHttpClient http_client() const;
    // 35. The shared client of file data. Default: the given time-out
    //     choice, no redirects, no proxy.
    virtual SharedHttpClient download_http_client(bool with_timeout) const;
    // 36. Default: Unsupported "not supported".
    virtual Task<Result<SpaceInfo>> get_space_info(const Entry& entry);

    // ---- folders, files and listings ------------------------------------------
    // 37. Default: Unsupported "not supported".
    virtual Task<Result<EntryPtr>> create_folder(const Entry& parent, std::string name);
    // 38.
    virtual Task<VoidResult> delete_entry(const Entry& entry, bool permanently) = 0;
    // 39. Default: delete_entry one after the other, stopping at the first error.
    virtual Task<VoidResult> delete_entries(std::vector<Entry> entries, bool permanently);
    // 40.
    virtual Task<VoidResult> delete_by_id(std::string id, bool permanently) = 0;
    // 41. `taken` says what a taken `new_name` gets (see NameTaken).
    //     Default: Unsupported "not supported".
    virtual Task<VoidResult> rename_entry(const Entry& entry, std::string new_name,
                                          NameTaken taken);
    // 42. Default: rename_entry one after the other, stopping at the first error.
    virtual Task<VoidResult> rename_entries(std::vector<std::pair<Entry, std::string>> renames);
    // 43. Default: Unsupported "not supported".
    virtual Task<VoidResult> copy_entry(const Entry& entry, const Entry& to_folder);
    // 44. Default: copy_entry one after the other, stopping at the first error.
    virtual Task<VoidResult> copy_entries(std::vector<Entry> entries, const Entry& to_folder);
    // 45. Into `to_folder` under `new_name` in one step; `taken` as for
    //     rename_entry. A storage that moves only under the entry's own
    //     name answers Unsupported to any other. Default: Unsupported
    //     "not supported".
    virtual Task<VoidResult> move_entry(const Entry& entry, const Entry& to_folder,
                                        std::string new_name, NameTaken taken);
    // 46. Default: move_entry one after the other, stopping at the first error.
    virtual Task<VoidResult> move_entries(std::vector<Entry> entries, const Entry& to_folder);
    // 47. The children of one folder, each made for this storage; no cache.
    virtual Task<Result<EntryList>> get_subfiles(const Entry& folder) = 0;
    // 48. Default: Unsupported "search is not supported".
    virtual Task<Result<EntryList>> search(const Entry& folder, std::string keyword);

    // ---- download links and ranged downloads ----------------------------------
    // 49. Default: Unsupported "not supported".
    virtual Task<Result<DownloadUrl>> get_download_url(const Entry& entry);
    // 50. Default: none.
    virtual std::optional<FileTime> download_url_expiry(std::string_view url) const;
    // 51. Default: kDefaultUserAgent.
    virtual std::string user_agent() const;
    // 52. Default: an empty list.
    virtual Task<Result<HeaderList>> download_request_headers(const Entry& entry,
                                                              std::vector<std::string> cookies);
    // 53. Default: false.
    virtual bool reget_download_url_on_error() const;
    // 54. Completes when the next download request may go. Default: at once.
    virtual Task<VoidResult> throttle_download(const Entry& entry, std::string url);

    // ---- temporary local files, open files, reads and writes ------------------
    // 55. Default: Unsupported "create_tmp_local_file is not supported for this api".
    virtual Task<Result<EntryPtr>> create_tmp_local_file(std::uint64_t fh, std::uint32_t flags);
    // 56. Default: Unsupported "load_tmp_local_file is not supported for this api".
    virtual Task<Result<EntryPtr>> load_tmp_local_file(std::string path);
    // 57. Default: a new entry (id = parent id joined with the name as a
    //     Windows path, size 0, times now), with a local temporary file
    //     attached when create_local.
    virtual Task<Result<EntryPtr>> create_file(const Entry& parent, std::string name,
                                               std::uint64_t fh, std::uint32_t flags,
                                               bool create_local);
    // 58. Default: InvalidData "file corrupted" for a corrupted entry, else success.
    virtual Task<VoidResult> open_file(const Entry& entry, std::uint64_t fh, std::uint32_t flags);
    // 59. Default: success.
    virtual Task<VoidResult> close_file(const Entry& entry, std::uint64_t fh);
    // 60. Default: success.
    virtual Task<VoidResult> flush_file(const Entry& entry, std::uint64_t fh);
    // 61. Default: Unsupported "lazy_read is not supported for " + api_name.
    virtual Task<Result<Bytes>> lazy_read(const Entry& entry, std::uint64_t offset,
                                          std::uint64_t length);
    // 62. Default: Unsupported "read is not supported for " + api_name.
    virtual Task<Result<Bytes>> read(const Entry& entry, std::uint64_t fh, std::uint64_t offset,
                                     std::uint64_t length);
    // 63. The count of bytes written. Default: logs a warning when called,
    //     then fails with Unsupported "write is not supported for " + api_name.
    //     `data` must stay alive until the task ends.
    virtual Task<Result<std::uint64_t>> write(const Entry& entry, std::uint64_t fh,
                                              std::uint64_t offset,
                                              std::span<const std::uint8_t> data);
    // 64. Default: false.
    virtual bool supports_random_write() const;
    // 65. Default: Unsupported "truncate is not supported for " + api_name.
    virtual Task<VoidResult> truncate(const Entry& entry, std::uint64_t fh, std::uint64_t size,
                                      std::uint32_t flags);

    // ---- uploads -----------------------------------------------------------------
    // 66. Default: Unsupported "rapid upload is not supported for " + api_name.
    virtual Task<VoidResult> rapid_upload(EntryPtr entry, bool plain, TransferTask& task);
    // 67. Default: Unsupported "upload is not supported for " + api_name.
    virtual Task<VoidResult> upload(EntryPtr entry, std::uint64_t fh, bool plain,
                                    TransferTask& task);
    // 68. Default: Unsupported "copy is not supported for " + api_name.
    virtual Task<VoidResult> copy();
    // 69. Default: Unsupported "get file detail properties is not supported for " + api_name.
    virtual Task<Result<FileDetailProperties>> get_file_detail_properties(const Entry& entry);

    // ---- offline tasks, shared links and the account -------------------------------
    // 70. Default: Unsupported "add_offline_files is not supported for " + api_name.
    virtual Task<VoidResult> add_offline_files(const Entry& to_folder,
                                               std::vector<std::string> urls);
    // 71. Default: Unsupported "remove_offline_files is not supported for " + api_name.
    virtual Task<VoidResult> remove_offline_files(std::vector<std::string> info_hashes,
                                                  bool delete_files);
    // 72. Default: Unsupported "get_offline_files is not supported for " + api_name.
    virtual Task<Result<OfflineFileList>> get_offline_files(std::uint32_t page);
    // 73. The tasks whose destination is the folder, with the quota's
    //     figures (the page figures stay 0). Default: the same failure as
    //     get_offline_files.
    virtual Task<Result<OfflineFileList>> get_offline_files_by_path(const Entry& folder, bool all_pages);
    // 74. Default: Unsupported "add_shared_link is not supported for " + api_name.
    virtual Task<VoidResult> add_shared_link(const Entry& to_folder, std::string shared_link_url,
                                             std::string shared_password);
    // 75. Default: a list holding only the given entry.
    virtual Task<Result<EntryList>> expand_entry(EntryPtr entry);
    // 76. Default: Unsupported "logout is not supported for " + api_name.
    virtual Task<VoidResult> logout();
    // 77. Default: success at once.
    virtual Task<VoidResult> periodic_refresh(bool first_run);

    // ---- cloud events ------------------------------------------------------------------
    // 78. Starts the listener task. Default: Unsupported
    //     "start_cloud_event_listene_in_background is not supported for " + api_name.
    virtual Task<VoidResult> start_cloud_event_listene_in_background(
        std::shared_ptr<CloudProvider> self);
    // 79. Default: Unsupported "start_cloud_event_listener is not supported for " + api_name.
    virtual Task<VoidResult> start_cloud_event_listener();
    // 80. Default: Unsupported "stop_cloud_event_listener is not supported for " + api_name.
    virtual Task<VoidResult> stop_cloud_event_listener();
    // 81. Default: Unsupported "load_cloud_events is not supported for " + api_name.
    virtual Task<Result<CloudEventsResult>> load_cloud_events(bool manual);
    // 82. Default: false.
    virtual bool is_cloud_event_listener_running() const;
    // 83. Default: success at once.
    virtual Task<VoidResult> on_api_removed();

    // ---- times ---------------------------------------------------------------------------
    // 84. Gives the stored object the times that are set (a file program's
    //     utimensat); the storage's listings report them from then on.
    //     Default: Unsupported "set_file_times is not supported for " + api_name.
    virtual Task<VoidResult> set_file_times(const Entry& entry, std::optional<FileTime> access_time,
                                            std::optional<FileTime> write_time);
    // 85. Removes what an upload of the entry that will not be tried again
    //     left at the storage (a partial file) and forgets its upload state.
    //     Default: success.
    virtual Task<VoidResult> discard_upload(const Entry& entry);

    // ---- names ---------------------------------------------------------------------------
    // 86. Whether the storage holds every name but "/" and NUL as it is
    //     written (a Linux folder). Default: false: a name whose
    //     Windows-compatible form differs from it is refused.
    virtual bool holds_every_name() const;

    // ---- modes ---------------------------------------------------------------------------
    // 87. Gives the stored object the permission bits `mode` (0777, a file
    //     program's chmod); the storage's listings report them from then on.
    //     Default: Unsupported "set_file_mode is not supported for " + api_name.
    virtual Task<VoidResult> set_file_mode(const Entry& entry, std::uint32_t mode);

    // ---- look-ups --------------------------------------------------------------------------
    // 88. The child of `folder` stored under `name` exactly as get_subfiles
    //     would list it (the same entry fields, the same names left out),
    //     found without listing the folder; none when the listing would hold
    //     no such name. Default: Unsupported "get_child is not supported
    //     for " + api_name: the folder is listed instead.
    virtual Task<Result<std::optional<EntryPtr>>> get_child(const Entry& folder, std::string name);

protected:
    CloudProvider() = default;
    CloudProvider(const CloudProvider&) = default;
    CloudProvider& operator=(const CloudProvider&) = default;

    // Unsupported "<operation> is not supported for <api_name>".
    CoreError unsupported_for(std::string_view operation) const;
};

using SharedProvider = std::shared_ptr<CloudProvider>;

// The kind Unsupported with the text "not supported".
CoreError not_supported();

}  // namespace cloudapi::vfs::provider
