// A storage test double: an in-memory tree of folders and files behind the
// storage interface, with scripted failures, scripted space answers and a
// record of the calls it received. Copies made by clone_box share the tree.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vfs/provider/api.hpp"

namespace cloudapi::testing {

using cloudapi::kit::CoreError;
using cloudapi::kit::Result;
using cloudapi::kit::Task;
using cloudapi::kit::VoidResult;
using cloudapi::transfers::queue::TransferTask;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::provider::CloudAPIDownloaderConfig;

class FakeProvider final : public vfs::provider::CloudProvider {
public:
    struct Options {
        std::string api_name = "FakeCloud";
        std::string api_user = "fake-user";
        std::string root_id = "0";
        std::uint8_t storage_kind = 1;
        bool is_cloud_account = true;
        // Download links are this prefix followed by the file's id.
        std::string download_url_prefix = "http://127.0.0.1/fake/";
        // Without, uploads are Unsupported as for a storage that has none.
        bool accepts_uploads = false;
        // A storage that keeps every name as written, as a Linux folder does.
        bool holds_every_name = false;
        // A rename onto a taken name of the same folder replaces the item
        // there in the same step, as a WebDAV MOVE with Overwrite: T does.
        bool replaces_in_one_step = false;
    };

    // One object of the tree.
    struct Item {
        std::string id;
        std::string parent_id;
        std::string name;
        bool is_dir = false;
        std::string content;
    };

    // How get_space_info answers: after `delay` on the process clock (none:
    // never), with `answer`.
    struct SpaceScript {
        Result<vfs::provider::SpaceInfo> answer = vfs::provider::SpaceInfo{};
        std::optional<std::chrono::milliseconds> delay = std::chrono::milliseconds(0);
    };

    FakeProvider();
    explicit FakeProvider(Options options);

    // ---- the tree ------------------------------------------------------------
    // Adds an item below the folder with `parent_id`; returns its new id.
    std::string add_folder(const std::string& parent_id, const std::string& name);
    std::string add_file(const std::string& parent_id, const std::string& name,
                         std::string content = {});
    std::optional<Item> item(const std::string& id) const;
    // The entry of the account's top folder.
    EntryPtr root_entry() const;
    // The entry of an item, made as a listing makes it.
    EntryPtr entry_of(const std::string& id) const;

    // ---- scripts and records -----------------------------------------------------
    // Makes `operation` ("delete_entry", "rename_entry", ...) fail with
    // `error` for the item with that id (any item when the id is empty).
    void fail_on(const std::string& operation, const std::string& id, CoreError error);
    // As fail_on, for the next such call only.
    void fail_once(const std::string& operation, const std::string& id, CoreError error);
    // Drops every scripted failure.
    void clear_failures();
    void set_space_script(SpaceScript script);
    // The next call of `operation` ("rename_entry", "open_file", "get_subfiles") awaits `hook` before it
    // does anything, so a test can act while that call is under way.
    void before_next(const std::string& operation, std::function<Task<void>()> hook);
    // "operation id" for each call of an operation on an item, in order.
    std::vector<std::string> calls() const;

    // ---- the storage interface ------------------------------------------------------
    std::string debug_text() const override;
    std::unique_ptr<vfs::provider::CloudProvider> clone_box() const override;
    std::string api_name() const override { return options_.api_name; }
    std::string api_user() const override { return options_.api_user; }
    std::string user_name() const override { return options_.api_user; }
    std::string root_id() const override { return options_.root_id; }
    std::uint8_t storage_kind() const override { return options_.storage_kind; }
    std::uint8_t hash_kind() const override { return 3; }
    bool is_cloud_account() const override { return options_.is_cloud_account; }
    bool holds_every_name() const override { return options_.holds_every_name; }
    bool supports_copy() const override { return true; }
    bool supports_search() const override { return true; }

    CloudAPIDownloaderConfig downloader_config() const override;
    void set_downloader_config(const CloudAPIDownloaderConfig& config) override;
    Task<Result<vfs::provider::SpaceInfo>> get_space_info(const Entry& entry) override;
    Task<Result<EntryPtr>> create_folder(const Entry& parent, std::string name) override;
    Task<VoidResult> delete_entry(const Entry& entry, bool permanently) override;
    Task<VoidResult> delete_by_id(std::string id, bool permanently) override;
    Task<VoidResult> rename_entry(const Entry& entry, std::string new_name,
                                  vfs::provider::NameTaken taken) override;
    Task<VoidResult> copy_entry(const Entry& entry, const Entry& to_folder) override;
    Task<VoidResult> move_entry(const Entry& entry, const Entry& to_folder, std::string new_name,
                                vfs::provider::NameTaken taken) override;
    Task<Result<vfs::provider::EntryList>> get_subfiles(const Entry& folder) override;
    // Items below the folder (at any depth) whose name contains the keyword.
    Task<Result<vfs::provider::EntryList>> search(const Entry& folder, std::string keyword) override;
    Task<Result<vfs::provider::DownloadUrl>> get_download_url(const Entry& entry) override;
    // Answers the scripts of "open_file" (by the entry's id), else opens.
    Task<VoidResult> open_file(const Entry& entry, std::uint64_t fh, std::uint32_t flags) override;
    // Stores the entry's written content (its local temporary file) as a
    // file of that name in its parent folder, replacing one there, when
    // the options accept uploads; the scripts key "upload" by the entry's
    // name.
    Task<VoidResult> upload(EntryPtr entry, std::uint64_t fh, bool plain,
                            TransferTask& task) override;
    // The item's path from the top folder ("/a/b"), its size and, for a
    // folder, the count of its direct children.
    Task<Result<vfs::provider::FileDetailProperties>> get_file_detail_properties(const Entry& entry) override;

private:
    struct Shared {
        mutable std::mutex mutex;
        std::vector<Item> items;  // in insertion order
        std::uint64_t next_id = 1;
        std::map<std::pair<std::string, std::string>, CoreError> failures;
        std::map<std::pair<std::string, std::string>, CoreError> one_time_failures;
        SpaceScript space;
        CloudAPIDownloaderConfig downloader_config;
        std::vector<std::string> calls;
        std::map<std::string, std::function<Task<void>()>> hooks;
    };
    FakeProvider(Options options, std::shared_ptr<Shared> shared);

    // Records the call and answers its scripted failure, if any.
    std::optional<CoreError> enter(const std::string& operation, const std::string& id) const;
    // The hook of before_next for `operation`, taken out; empty when none.
    std::function<Task<void>()> take_hook(const std::string& operation) const;
    EntryPtr make_entry(const Item& item) const;

    Options options_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace cloudapi::testing
