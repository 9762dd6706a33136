/*
 * Fills one API message from an entry, its storage and its encryption state. entry_to_cloud_file
 * reads the directory flag, the path, the storage and the encryption state once each and derives
 * several fields from them, so those fields agree with one another even if the entry changes
 * meanwhile.
 */
#include "grpc_server/cloud_file_message.hpp"

#include <cstdint>
#include <string>

#include "vfs/provider/api.hpp"
#include "vfs/entry/attached.hpp"
#include "cache/file_properties.hpp"
#include "vfs/fs_listing.hpp"
#include "grpc_server/storage_message.hpp"
#include "grpc_server/timestamp.hpp"
#include "platform/os_text.hpp"
#include "kit/vpath.hpp"

namespace cloudapi::grpc_server {

using cache::file_properties;
using kit::VPath;
using vfs::is_search_result;
using vfs::entry::Entry;
using vfs::entry::EntryAttr;
using vfs::entry::encryption_state;
using vfs::entry::is_folder_unlock_saved;

namespace {

tavrin::EncryptionState encryption_state_message(std::uint8_t state) {
    switch (state) {
        case 2: return tavrin::Unlocked;
        case 1: return tavrin::Locked;
        default: return tavrin::Plain;
    }
}

}  // namespace

tavrin::CloudFile entry_to_cloud_file(const Entry& entry) {
    tavrin::CloudFile message;
    const bool is_dir = entry.is_dir();
    const bool is_file = entry.is_file();
    // Kept as the entry gives it for the property look-up below; only the copy in the message is
    // mended, since mending can alter the path and the look-up would then ask for another folder.
    const std::string path = entry.get_path();
    message.set_id(platform::utf8_lossy(entry.get_id()));
    message.set_name(platform::utf8_lossy(entry.get_name()));
    message.set_full_path(platform::utf8_lossy(path));
    message.set_size(entry.get_size());
    message.set_file_type(is_dir ? tavrin::Directory : tavrin::File);

    const EntryAttr attr = entry.get_attr();
    *message.mutable_create_time() = timestamp_from_filetime(attr.create_time);
    *message.mutable_write_time() = timestamp_from_filetime(attr.write_time);
    *message.mutable_access_time() = timestamp_from_filetime(attr.access_time);

    const auto storage = entry.get_api();
    *message.mutable_cloud_api() = cloud_api_message(*storage);

    const auto thumbnail = entry.get_thumbnail_url();
    auto preview = entry.get_preview_url();
    // An absent or empty preview falls back to the thumbnail. With no thumbnail either, preview
    // becomes nullopt and its field stays unset, even if the entry gave an empty text.
    if (!preview || preview->empty()) preview = thumbnail;
    if (thumbnail) message.set_thumbnail_url(platform::utf8_lossy(*thumbnail));
    if (preview) message.set_preview_url(platform::utf8_lossy(*preview));

    const bool cloud_account = storage->is_cloud_account();
    const std::uint8_t encryption = encryption_state(entry);
    message.set_is_directory(is_dir);
    message.set_is_root(entry.is_root());
    message.set_is_cloud_root(entry.qualify_id());
    message.set_is_cloud_directory(is_dir && cloud_account);
    message.set_is_cloud_file(is_file && cloud_account);
    message.set_is_search_result(is_search_result(entry));
    message.set_is_corrupted(entry.is_corrupted());
    message.set_is_local(storage->is_local());
    // For a file the && stops at is_dir, so the flag is false whatever the storage supports; the
    // shared-link flag works the same way.
    message.set_can_search(is_dir && storage->supports_search());
    message.set_supports_offline_task_list(storage->supports_offline_task_list(entry));
    message.set_supports_offline_download(storage->supports_offline_download());
    message.set_can_add_shared_link(is_dir && storage->supports_shared_link(entry));
    if (is_dir) {
        const auto own = file_properties().get_effective_file_property(VPath(path), false);
        // Tests whether a lifetime is stored, not its number, so a stored 0 is sent too; without
        // one the field is left unset.
        if (own && own->dir_cache_time_secs) {
            message.set_dir_cache_time_to_live_secs(*own->dir_cache_time_secs);
        }
    }
    message.set_supports_permanent_delete(storage->file_report_flag());
    // Keys are shifted by one: the kind numbered 0 is sent under key 1, and a reader has to
    // subtract one to get the kind back.
    for (const auto& [kind, text] : entry.get_hashes()) {
        (*message.mutable_hashes())[static_cast<std::uint32_t>(kind) + 1] =
            platform::utf8_lossy(text);
    }
    message.set_encryption_state(encryption_state_message(encryption));
    message.set_is_plain_directory(is_dir && encryption == 0);
    message.set_is_unlock_saved(is_folder_unlock_saved(entry));
    message.set_supports_cloud_events(storage->supports_cloud_events());
    return message;
}

}  // namespace cloudapi::grpc_server
