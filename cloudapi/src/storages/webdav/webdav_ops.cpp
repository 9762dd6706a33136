// Folder creation, deletion, rename and move on a WebDAV account. Requests
// on a folder go to its path with a trailing "/": servers redirect a folder
// asked for without it (apache's mod_dir answers 301), and the client
// follows no redirect.
#include <string>
#include <string_view>
#include <utility>

#include "cache/dir_cache/dir_cache.hpp"
#include "kit/vpath.hpp"
#include "storages/webdav/client.hpp"
#include "storages/webdav/ids.hpp"
#include "storages/webdav/kept_times.hpp"
#include "cache/file_properties.hpp"
#include "storages/webdav/webdav_api.hpp"
#include "storages/webdav/webdav_error.hpp"
#include "kit/filetime.hpp"

namespace cloudapi::storages::webdav {

using cache::dir_cache::dir_cache;
using kit::ErrorKind;
using kit::FileTime;
using kit::Result;
using kit::Task;
using kit::VPath;
using kit::VoidResult;
using kit::fail;
using kit::filetime_now;
using vfs::entry::Entry;
using vfs::entry::EntryAttr;
using vfs::entry::EntryPtr;
using vfs::entry::FileType;

namespace {

// An upload's object below a moved folder (or the moved file itself) went
// along: the id its completion moves it from follows.
void follow_moved_upload(const Entry& entry, std::string_view old_id, std::string_view new_id) {
    const auto uploaded = entry.get_uploaded_id();
    if (!uploaded) return;
    Entry target = entry;
    if (same_id(*uploaded, old_id)) {
        target.set_uploaded_id(std::string(new_id));
    } else if (uploaded->starts_with(std::string(old_id) + "/")) {
        target.set_uploaded_id(std::string(new_id) + uploaded->substr(old_id.size()));
    }
}

// An id is the item's path on the server, so a folder's move changes the
// ids of everything below it: the entries of the cached listings below
// `folder_path` (the folder's path before the move) get `new_prefix` in
// place of `old_prefix` (both without trailing "/"), so that a request on
// one of them right after the move goes to where it now is.
Task<void> rebase_cached_ids(std::string folder_path, std::string old_prefix, std::string new_prefix) {
    auto cached = co_await dir_cache().get_cached_subfiles(VPath(folder_path), false, false);
    if (!cached) co_return;
    for (const EntryPtr& child : cached->children) {
        const std::string id = child->get_id();
        if (!id.starts_with(old_prefix + "/")) continue;
        child->set_id(new_prefix + id.substr(old_prefix.size()));
        follow_moved_upload(*child, old_prefix, new_prefix);
        if (child->is_dir()) co_await rebase_cached_ids(child->get_path(), old_prefix, new_prefix);
    }
}

// One MOVE does a rename, a move or both, and replaces a taken target in
// the same step (Overwrite: T) or leaves it (F: 412, the name is taken).
Task<VoidResult> move_to_id(const WebDavAPI& account, const Entry& entry, std::string new_id,
                            const std::string& new_name, NameTaken taken) {
    const std::string old_id = entry.get_id();
    const bool folder = entry.is_dir();
    // The item is where it is asked to go (an upload already under the
    // file's name): nothing to move.
    if (!folder && same_id(old_id, new_id)) co_return VoidResult{};
    if (folder) new_id = collection_path(new_id);
    const std::string from = folder ? collection_path(old_id) : old_id;
    const bool overwrite = taken == NameTaken::Replace;
    auto moved = co_await account.client().move(from, new_id, overwrite);
    if (!moved) {
        if (!overwrite && webdav_error_status(moved.error()) == 412) {
            co_return fail(ErrorKind::AlreadyExists,
                           "rename " + new_name + " failed, file name exists");
        }
        co_return moved;
    }
    if (folder) {
        co_await rebase_cached_ids(entry.get_path(), std::string(trim_trailing_slashes(old_id)),
                                   std::string(trim_trailing_slashes(new_id)));
    }
    // The times kept for the file, or for the files below the folder, go along.
    const std::string root = kept_times_root(account);
    const VPath kept_from = kept_time_key(root, old_id);
    const VPath kept_to = kept_time_key(root, new_id);
    // The entry names its object where it is now before anything else is
    // awaited: a change of the file meanwhile must not go to the old path.
    Entry target = entry;
    if (!folder) follow_moved_upload(entry, old_id, new_id);
    target.set_id(std::move(new_id));
    co_await cache::file_properties().move_kept_times(kept_from, kept_to);
    co_return VoidResult{};
}

}  // namespace

Task<Result<EntryPtr>> WebDavAPI::create_folder(const Entry& parent, std::string name) {
    // The id a listing would report for it.
    std::string id = collection_path(child_id(parent.get_id(), name));
    auto made = co_await client_->mkcol(id);
    if (!made) co_return std::unexpected(std::move(made.error()));
    const FileTime created = filetime_now();
    const FileTime accessed = filetime_now();
    const FileTime written = filetime_now();
    EntryAttr attr;
    attr.id = std::move(id);
    attr.name = std::move(name);
    attr.filetype = FileType::Directory;
    attr.create_time = created;
    attr.access_time = accessed;
    attr.write_time = written;
    co_return std::make_shared<Entry>(Entry::make(std::move(attr), *this));
}

Task<VoidResult> WebDavAPI::delete_entry(const Entry& entry, bool) {
    const std::string id = entry.is_dir() ? collection_path(entry.get_id()) : entry.get_id();
    auto removed = co_await client_->remove(id);
    if (removed && !entry.is_dir()) {
        const VPath key = kept_time_key(*this, id);
        co_await cache::file_properties().drop_kept_time(key);
    }
    co_return removed;
}

Task<VoidResult> WebDavAPI::set_file_times(const Entry& entry, std::optional<FileTime>,
                                           std::optional<FileTime> write_time) {
    if (!write_time || entry.is_dir()) {
        co_return fail(ErrorKind::Unsupported, "set_file_times is not supported for " + api_name());
    }
    const VPath key = kept_time_key(*this, entry.get_id());
    if (auto kept = cache::file_properties().kept_time(key)) {
        kept->write_time = *write_time;
        co_await cache::file_properties().set_kept_time(key, *kept);
    } else if (!entry.get_local_entry()) {
        const bool asked = co_await keep_write_time(*this, entry.get_id(), *write_time);
        if (!asked) {
            co_return fail(ErrorKind::Unsupported, "set_file_times is not supported for " + api_name());
        }
    }
    // A file whose content is still to be uploaded gets its time kept at
    // the end of the upload, which keeps the time it has then: this one.
    co_return VoidResult{};
}

Task<VoidResult> WebDavAPI::delete_by_id(std::string id, bool) {
    co_return co_await client_->remove(id);
}

Task<VoidResult> WebDavAPI::rename_entry(const Entry& entry, std::string new_name,
                                         NameTaken taken) {
    const auto parent = parent_id(entry.get_id());
    if (!parent) co_return std::unexpected(webdav_error("the account's root folder cannot be renamed"));
    co_return co_await move_to_id(*this, entry, child_id(*parent, new_name), new_name, taken);
}

Task<VoidResult> WebDavAPI::move_entry(const Entry& entry, const Entry& to_folder,
                                       std::string new_name, NameTaken taken) {
    co_return co_await move_to_id(*this, entry, child_id(to_folder.get_id(), new_name), new_name,
                                  taken);
}

}  // namespace cloudapi::storages::webdav
