// The storage behind the root "/" of the virtual tree. It holds no data of
// its own: it remembers the entries created directly in its folders (the
// account folders, search folders opened at the root) and lists them, sums
// the space of the accounts below the root, and refuses every change. It is
// also the fallback storage of entries whose account is not registered.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "vfs/provider/api.hpp"
#include "kit/cell.hpp"

namespace cloudapi::vfs::provider {

using kit::Cell;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using entry::Entry;
using entry::EntryPtr;

class BaseFsApi final : public CloudProvider {
public:
    // How long each account may take to answer its space figures.
    static constexpr std::chrono::milliseconds kSpaceQueryLimit{1500};

    BaseFsApi();

    std::string debug_text() const override;
    std::unique_ptr<CloudProvider> clone_box() const override;
    std::string api_name() const override;
    std::string api_user() const override;
    std::string user_name() const override;
    std::string root_id() const override;
    std::uint8_t storage_kind() const override;
    std::uint8_t hash_kind() const override;
    bool skip_account_sync() const override;
    bool bypass_dir_cache() const override;
    bool is_same_api(std::string_view name, std::string_view user) const override;

    // Remembers the entry at the end of the list (no check for duplicates).
    VoidResult on_entry_created(EntryPtr entry) override;
    // Forgets every remembered entry at that path (compared component by component).
    void on_entry_removed(std::string_view path) override;
    CloudAPIDownloaderConfig downloader_config() const override;
    SharedHttpClient http_client() const override;
    SharedHttpClient download_http_client(bool with_timeout) const override;
    // The sums of the positive figures of the accounts below the entry's
    // path, each asked in parallel and given kSpaceQueryLimit to answer.
    Task<Result<SpaceInfo>> get_space_info(const Entry& entry) override;

    Task<Result<EntryPtr>> create_folder(const Entry& parent, std::string name) override;
    Task<VoidResult> delete_entry(const Entry& entry, bool permanently) override;
    Task<VoidResult> delete_by_id(std::string id, bool permanently) override;
    Task<VoidResult> rename_entry(const Entry& entry, std::string new_name, NameTaken taken) override;
    Task<VoidResult> move_entry(const Entry& entry, const Entry& to_folder, std::string new_name,
                                NameTaken taken) override;
    // The remembered entries whose parent path is the path of the remembered
    // entry with the folder's id, in the order they were handed over.
    Task<Result<EntryList>> get_subfiles(const Entry& folder) override;
    Task<Result<DownloadUrl>> get_download_url(const Entry& entry) override;
    Task<Result<EntryPtr>> create_file(const Entry& parent, std::string name, std::uint64_t fh,
                                       std::uint32_t flags, bool create_local) override;

private:
    struct Shared {
        Cell<std::vector<EntryPtr>> files;
        Cell<CloudAPIDownloaderConfig> downloader_config;
    };
    explicit BaseFsApi(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared_;
};

// True when the entry is a folder whose storage is a user-added account.
bool is_cloud_account_folder(const Entry& entry);

}  // namespace cloudapi::vfs::provider
