// The local-folder storage: a folder of the local disk shown as an account of
// the virtual tree. Every entry of it carries its absolute local path as its
// id; the account's root folder has the id `root`.
//
// Two kinds of instances: the default one with the root "/" (get_local_fs_api),
// which serves the local temporary files that entries write into, and one per
// local folder a user added as an account. Paths never leave the instance's
// root (see vfs/local_disk/local_path.hpp). Copies made by clone_box share the
// open-file table, the upload table and the download settings.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vfs/provider/api.hpp"
#include "storages/apilocalfile/file_handle.hpp"
#include "vfs/local_disk/local_path.hpp"
#include "storages/apilocalfile/utc8_datetime.hpp"
#include "vfs/provider/cloud_api_config.hpp"
#include "kit/cell.hpp"
#include "kit/sharded_map.hpp"

namespace cloudapi::storages {

using kit::Cell;
using kit::FileTime;
using kit::Result;
using kit::ShardedMap;
using kit::Task;
using kit::VoidResult;
using apilocalfile::LocalFileHandle;
using vfs::local_disk::LocalPath;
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
using vfs::provider::SharedProvider;
using vfs::provider::SpaceInfo;

class LocalFsAPI final : public CloudProvider {
public:
    using HandlePtr = std::shared_ptr<LocalFileHandle>;
    using OpenFileTable = ShardedMap<std::uint64_t, HandlePtr>;
    using UploadTable = ShardedMap<std::string, HandlePtr>;

    // A storage over `root` (an absolute path) with empty tables and the
    // default download settings.
    explicit LocalFsAPI(std::string root);

    // A storage over the folder named in a saved login record; MessagePackError
    // when the record is not one MessagePack string.
    static Result<std::shared_ptr<LocalFsAPI>> from_login_record(
        std::span<const std::uint8_t> bytes);

    const std::string& root() const { return root_; }
    // The handle open under `fh`, if any.
    HandlePtr open_handle(std::uint64_t fh) const;
    // How many handles are open, counted shard by shard.
    std::size_t open_handle_count() const { return openfile_table_->size(); }
    // The handle of the partial upload file of a final path (an id), if any.
    HandlePtr upload_handle(const std::string& final_path) const;

    std::string debug_text() const override;
    std::unique_ptr<CloudProvider> clone_box() const override;
    std::string api_name() const override { return "LocalFsAPI"; }
    std::string api_user() const override { return root_; }
    std::string user_name() const override { return root_; }
    std::string root_id() const override { return root_; }
    std::uint8_t storage_kind() const override { return 0; }
    std::uint8_t hash_kind() const override { return 3; }

    bool is_cloud_account() const override { return true; }
    bool skip_account_sync() const override { return true; }
    bool bypass_dir_cache() const override { return true; }
    bool is_local() const override { return true; }
    bool holds_every_name() const override { return true; }
    bool supports_copy() const override { return true; }
    bool supports_login_reload() const override { return true; }
    bool supports_random_write() const override { return true; }

    Result<Bytes> save_to_messagepack() const override;
    CloudAPIDownloaderConfig downloader_config() const override;
    void set_downloader_config(const CloudAPIDownloaderConfig& config) override;
    SharedHttpClient http_client() const override;
    SharedHttpClient download_http_client(bool with_timeout) const override;
    // Total, used and free bytes of the disk holding the entry; zeros when
    // they cannot be read.
    Task<Result<SpaceInfo>> get_space_info(const Entry& entry) override;

    // Creates the folder and any missing folders on the way ("a\b" makes
    // both levels); an existing folder is no error.
    Task<Result<EntryPtr>> create_folder(const Entry& parent, std::string name) override;
    // Removes a file, or a folder with everything below it.
    Task<VoidResult> delete_entry(const Entry& entry, bool permanently) override;
    Task<VoidResult> delete_by_id(std::string id, bool permanently) override;
    // Renames within the folder, replacing a file of the new name, and
    // changes the entry's id.
    Task<VoidResult> rename_entry(const Entry& entry, std::string new_name, NameTaken taken) override;
    // Copies into the folder (merging folders, replacing files) and changes
    // the entry's id to the copy's path.
    Task<VoidResult> copy_entry(const Entry& entry, const Entry& to_folder) override;
    Task<VoidResult> move_entry(const Entry& entry, const Entry& to_folder, std::string new_name,
                                NameTaken taken) override;
    // Every item of the folder, unsorted and unfiltered; symbolic links show
    // as files.
    Task<Result<EntryList>> get_subfiles(const Entry& folder) override;
    // The item of that name with one look-up of it, built as get_subfiles
    // builds it; a name its listing leaves out (new content being written)
    // is none.
    Task<Result<std::optional<EntryPtr>>> get_child(const Entry& folder, std::string name) override;
    // A local file has no download link: always NotFound.
    Task<Result<DownloadUrl>> get_download_url(const Entry& entry) override;

    // A new file named by a random UUID in the settings' temporary folder,
    // opened with `flags` and registered under `fh`.
    Task<Result<EntryPtr>> create_tmp_local_file(std::uint64_t fh, std::uint32_t flags) override;
    // An entry for an existing local file; nothing is opened.
    Task<Result<EntryPtr>> load_tmp_local_file(std::string path) override;
    Task<Result<EntryPtr>> create_file(const Entry& parent, std::string name, std::uint64_t fh,
                                       std::uint32_t flags, bool create_local) override;
    Task<VoidResult> open_file(const Entry& entry, std::uint64_t fh, std::uint32_t flags) override;
    Task<VoidResult> close_file(const Entry& entry, std::uint64_t fh) override;
    // Writes the file's data through to the disk.
    Task<VoidResult> flush_file(const Entry& entry, std::uint64_t fh) override;
    Task<Result<Bytes>> lazy_read(const Entry& entry, std::uint64_t offset,
                                  std::uint64_t length) override;
    Task<Result<Bytes>> read(const Entry& entry, std::uint64_t fh, std::uint64_t offset,
                             std::uint64_t length) override;
    // The data's length once all of it is written; a failed write is Io.
    Task<Result<std::uint64_t>> write(const Entry& entry, std::uint64_t fh, std::uint64_t offset,
                                      std::span<const std::uint8_t> data) override;
    Task<VoidResult> truncate(const Entry& entry, std::uint64_t fh, std::uint64_t size,
                              std::uint32_t flags) override;
    // The disk file's own times, which its listing then reports.
    Task<VoidResult> set_file_times(const Entry& entry, std::optional<FileTime> access_time,
                                    std::optional<FileTime> write_time) override;
    // The disk file's own permission bits, which its listing then reports.
    Task<VoidResult> set_file_mode(const Entry& entry, std::uint32_t mode) override;

    // prepare_partial_upload; the task is not used.
    Task<VoidResult> rapid_upload(EntryPtr entry, bool plain, TransferTask& task) override;

    // Reads `length` bytes of the uploaded content at `offset`.
    using ContentReader = std::function<Task<Result<std::vector<std::uint8_t>>>(
        std::uint64_t offset, std::uint64_t length)>;

    // Prepares the partial file "<final>.qlmrtmp" beside the final file (the
    // entry's name in its parent folder): a new empty one, or the one left by
    // an interrupted upload when its bytes are the beginning of the content
    // (compared with what `read` gives; a partial file that differs, or is
    // longer, is started again). Records both paths in the entry's upload
    // information, registers the open partial file and fails with
    // RapidUpload/CantRapidUpload. When the partial file already holds the
    // whole content it becomes the final file, the entry's id changes to it
    // and this succeeds.
    Task<VoidResult> prepare_partial_upload(EntryPtr entry, ContentReader read);
    // The same, reading the content by ranges without an open handle.
    Task<VoidResult> prepare_partial_upload(EntryPtr entry);

    // Told the bytes stored so far after every chunk of an upload; an error
    // stops the upload with that error (the transfer task's progress and
    // pause).
    using UploadProgress = std::function<Task<VoidResult>(std::uint64_t stored)>;

    // The copy step of an upload: prepares the partial file when the entry
    // has no upload information or its partial file is not registered (a
    // restart; the content is read under `fh` for the check), then appends the entry's content (read with entry_read under
    // `fh`, 16 MiB at a time) from the partial file's length to the entry's
    // size, holding the partial file's lock, and renames it to the final
    // name; the entry's id becomes the final path. A source that ends before
    // the entry's size fails with a recoverable UploadError and keeps the
    // partial file for a later try.
    Task<VoidResult> upload_to_partial(EntryPtr entry, std::uint64_t fh, UploadProgress progress);

    // upload_to_partial, reporting the bytes stored so far into the task
    // (which holds the copy while the task is paused); `plain` is not used.
    Task<VoidResult> upload(EntryPtr entry, std::uint64_t fh, bool plain,
                            TransferTask& task) override;
    // Removes the partial file "<final>.qlmrtmp" named in the entry's upload
    // information and forgets it.
    Task<VoidResult> discard_upload(const Entry& entry) override;

private:
    // Operations on the handle under `fh` or, when none is registered, on
    // the file at the entry's id opened with `open_flags`.
    template <class Op>
    auto with_file(const Entry& entry, std::uint64_t fh, int open_flags, Op op)
        -> Task<decltype(op(0))>;

    Result<LocalPath> path_of(std::string_view id) const;

    // Moves or copies the entry into the folder under its own name, then
    // gives it its new id.
    Task<VoidResult> into_folder(const Entry& entry, const Entry& to_folder,
                                 VoidResult (*operation)(const LocalPath&, const LocalPath&));

    std::string root_;
    std::shared_ptr<OpenFileTable> openfile_table_;
    std::shared_ptr<UploadTable> upload_table_;
    std::shared_ptr<Cell<CloudAPIDownloaderConfig>> downloader_config_;
};

// A new storage object sharing the state of the process-wide default
// instance (root "/"), built once on first use.
SharedProvider get_local_fs_api();

}  // namespace cloudapi::storages
