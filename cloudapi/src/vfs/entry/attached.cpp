/*
 * Ties an entry to a local temporary file, another entry or a download session, and answers
 * questions about its encryption, transport and entity tag. The two attaching functions return at
 * once when their attachment exists, and change the entry only after the awaited look-up
 * succeeded. For an unlocked encrypted entry, the questions about its saved password and its
 * transport go to the stored entry in the crypt context.
 */
#include "vfs/entry/attached.hpp"

#include <utility>

#include <fmt/format.h>

#include "vfs/provider/api.hpp"
#include "vfs/provider/built_in_storages.hpp"
#include "vfs/crypt/crypt_context.hpp"
#include "vfs/entry/download_source.hpp"
#include "vfs/entry/names.hpp"
#include "cache/file_properties.hpp"
#include "vfs/fs_listing.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::vfs::entry {

using cache::file_properties;
using cache::get_effective_property_text;
using kit::FileTime;
using kit::Task;
using kit::VoidResult;
using kit::kUnixEpochFileTime;
using crypt::kEncryptedNameSuffix;

Task<VoidResult> load_local_entry(const Entry& entry, std::string local_path,
                                  FilledRanges filled) {
    if (entry.get_local_entry()) co_return VoidResult{};
    const auto local_fs = provider::built_in_storages().local_folders();
    auto loaded = co_await local_fs->load_tmp_local_file(std::move(local_path));
    if (!loaded) co_return std::unexpected(loaded.error());
    // Read before the loaded entry is moved away below.
    const std::uint64_t size = (*loaded)->get_size();
    // A copy is a handle to the same shared state, so what is set through it shows in the const
    // `entry` too.
    Entry target = entry;
    target.set_local_entry(new_local_tmp_file(std::move(*loaded), std::move(filled), std::nullopt));
    target.set_size(size);
    co_return VoidResult{};
}

Task<VoidResult> link_entry_by_path(const Entry& entry, std::string path) {
    if (entry.get_linked_entry()) co_return VoidResult{};
    auto found = co_await find_by_path_default(*get_file_system(), std::move(path));
    if (!found) co_return std::unexpected(found.error());
    Entry target = entry;
    target.set_size((*found)->get_size());
    target.set_linked_entry(**found);
    co_return VoidResult{};
}

Task<VoidResult> open_downloader(const Entry& entry, std::uint64_t fh, std::uint32_t flags) {
    const auto storage = entry.get_api();
    // The session comes first, and its failure returns before the storage is asked to open
    // anything. Folders and other storage kinds go straight to the storage.
    if (storage->storage_kind() == 1 && entry.is_file()) {
        auto session = download_source().open_session(entry);
        if (!session) co_return std::unexpected(session.error());
    }
    co_return co_await storage->open_file(entry, fh, flags);
}

void release_downloader(const Entry& entry) { download_source().release_session(entry); }

void remove_downloader(const Entry& entry) { download_source().remove_session(entry); }

std::uint8_t encryption_state(const Entry& entry) {
    // The context outranks the name: an unlocked entry gives 2 even if its name carries the
    // suffix.
    if (entry.get_crypt_context()) return 2;
    const std::string name = entry.get_name();
    if (name.size() >= kEncryptedNameSuffix.size() && name.ends_with(kEncryptedNameSuffix)) return 1;
    return 0;
}

bool is_folder_unlock_saved(const Entry& entry) {
    const auto context = entry.get_crypt_context();
    if (!context) return false;
    const auto parent = context->base_entry.get_parent();
    if (!parent) return false;
    // The property is looked up under the stored folder's path, its parent's path joined with the
    // stored name, not under the path of the view.
    const std::string path = join_virtual_path(parent->get_path(), context->base_entry.get_name());
    return get_effective_property_text(file_properties(), path).has_value();
}

bool supports_http_read(const Entry& entry) {
    const auto context = entry.get_crypt_context();
    const auto storage = context ? context->base_entry.get_api() : entry.get_api();
    const std::uint8_t kind = storage->storage_kind();
    return kind == 1 || kind == 2;
}

std::string webdav_etag(const Entry& entry) {
    // Times before 1970 are raised to the epoch, since the subtraction below would otherwise yield
    // a huge unsigned number.
    const FileTime written = std::max(entry.get_attr().write_time, kUnixEpochFileTime);
    // Ten ticks make a microsecond: 10000 ticks past the epoch are 1000, or "3e8", so a file of
    // 255 bytes gets "ff-3e8" and a folder or empty file just "3e8".
    const std::uint64_t micros = (written - kUnixEpochFileTime) / 10;
    const std::uint64_t length = entry.get_size();
    if (!entry.is_dir() && length > 0) return fmt::format("{:x}-{:x}", length, micros);
    return fmt::format("{:x}", micros);
}

}  // namespace cloudapi::vfs::entry
