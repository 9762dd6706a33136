// The storage behind every decrypted view entry of an unlocked encrypted
// folder. It keeps no state: each operation takes the view's context (the
// password and the stored entry), does the work on the stored entry through
// the stored entry's own storage, and decrypts what comes back. A view
// without a context (a locked folder's entry) fails with NotFound "base file
// not found".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vfs/provider/api.hpp"
#include "vfs/provider/built_in_storages.hpp"

namespace cloudapi::storages::crypted {

using kit::Result;
using kit::Task;
using kit::VoidResult;
using vfs::entry::Entry;
using vfs::entry::EntryPtr;
using vfs::provider::Bytes;
using vfs::provider::CloudProvider;
using vfs::provider::NameTaken;
using vfs::provider::EntryList;
using vfs::provider::FileDetailProperties;
using vfs::provider::SharedProvider;

class CryptedAPI final : public CloudProvider {
public:
    std::string debug_text() const override;
    std::unique_ptr<CloudProvider> clone_box() const override;
    std::string api_name() const override;
    std::string api_user() const override;
    std::string user_name() const override;
    std::string root_id() const override;
    std::uint8_t storage_kind() const override;
    std::uint8_t hash_kind() const override;
    bool skip_account_sync() const override;
    bool supports_offline_task_list(const Entry& entry) const override;
    bool is_same_api(std::string_view name, std::string_view user) const override;
    bool supports_random_write() const override;

    // The folder is created under its encrypted name and shown decrypted.
    Task<Result<EntryPtr>> create_folder(const Entry& parent, std::string name) override;
    Task<VoidResult> delete_entry(const Entry& entry, bool permanently) override;
    // Views without a context are left out; the storage's failure is reported.
    Task<VoidResult> delete_entries(std::vector<Entry> entries, bool permanently) override;
    // Succeeds and does nothing: ids belong to the stored entries.
    Task<VoidResult> delete_by_id(std::string id, bool permanently) override;
    // The stored entry moves with its encrypted name, into the destination's
    // stored folder when the destination is itself a view.
    Task<VoidResult> move_entry(const Entry& entry, const Entry& to_folder, std::string new_name,
                                NameTaken taken) override;
    Task<VoidResult> move_entries(std::vector<Entry> entries, const Entry& to_folder) override;
    // Renames the stored entry to the new name encrypted; a saved unlock of
    // a folder follows it. The plain name is taken before the rename is
    // tried.
    Task<VoidResult> rename_entry(const Entry& entry, std::string new_name, NameTaken taken) override;
    // The stored children under their stored names; the entry layer decrypts them.
    Task<Result<EntryList>> get_subfiles(const Entry& folder) override;
    // A new stored file under the encrypted name, starting with a fresh
    // header, shown as a view of size 0.
    Task<Result<EntryPtr>> create_file(const Entry& parent, std::string name, std::uint64_t fh,
                                       std::uint32_t flags, bool create_local) override;
    Task<VoidResult> open_file(const Entry& entry, std::uint64_t fh, std::uint32_t flags) override;
    // Seals what is pending, then closes the stored entry's handle.
    Task<VoidResult> close_file(const Entry& entry, std::uint64_t fh) override;
    // Seals what is pending and flushes the stored entry before its upload
    // is queued.
    Task<VoidResult> flush_file(const Entry& entry, std::uint64_t fh) override;
    // Plaintext, with cipher blocks fetched straight from the storage.
    Task<Result<Bytes>> lazy_read(const Entry& entry, std::uint64_t offset, std::uint64_t length) override;
    // Plaintext, with cipher blocks read through the stored entry's open file.
    Task<Result<Bytes>> read(const Entry& entry, std::uint64_t fh, std::uint64_t offset,
                             std::uint64_t length) override;
    // Plaintext in, sealed block by block into the stored entry.
    Task<Result<std::uint64_t>> write(const Entry& entry, std::uint64_t fh, std::uint64_t offset,
                                      std::span<const std::uint8_t> data) override;
    Task<VoidResult> truncate(const Entry& entry, std::uint64_t fh, std::uint64_t size,
                              std::uint32_t flags) override;
    // Handed to the stored entry's storage: the sealed file keeps the times
    // where its storage keeps times, and a storage that keeps none answers
    // for an encrypted folder as for a plain one.
    Task<VoidResult> set_file_times(const Entry& entry, std::optional<kit::FileTime> access_time,
                                    std::optional<kit::FileTime> write_time) override;
    // The stored entry's figures, its path given under the account's folder.
    Task<Result<FileDetailProperties>> get_file_detail_properties(const Entry& entry) override;
};

// The one shared encrypted-folder storage.
SharedProvider get_crypted_api();

}  // namespace cloudapi::storages::crypted
