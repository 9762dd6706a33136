/*
 * Makes, unlocks and locks folders whose names are stored encrypted, and keeps the cached listings
 * and the recorded passwords in step with each change. An entry has two names here: the stored one
 * the storage holds, and the plain one shown by the view that decrypt_file_name makes. Creating
 * and unlocking put the view in the stored entry's place in the parent's cached listing and record
 * password and plain name under the stored path; locking puts the stored entry back. The handlers
 * share dir_cache() and file_properties(), so a change to the keys in one of them has to be made
 * in the others too.
 */
#include "grpc_server/handlers/encrypted_folder_handlers.hpp"

#include <string>
#include <utility>

#include "vfs/change_events.hpp"
#include "crypt/name_cipher.hpp"
#include "vfs/crypt/crypt_context.hpp"
#include "cache/dir_cache/dir_cache.hpp"
#include "vfs/entry/attached.hpp"
#include "vfs/entry/create.hpp"
#include "vfs/entry/locked_folders.hpp"
#include "cache/file_properties.hpp"
#include "vfs/fs/create.hpp"
#include "vfs/fs_listing.hpp"
#include "grpc_server/cloud_file_message.hpp"
#include "grpc_server/handler_support.hpp"
#include "jobs/backup/retries.hpp"
#include "kit/vpath.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::grpc_server::handlers {

using cache::file_properties;
using cache::dir_cache::dir_cache;
using kit::CoreError;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VPath;
using vfs::ChangeEvent;
using vfs::get_file_system;
using vfs::get_subfiles;
using vfs::announce_change;
using vfs::crypt::decrypt_file_name;
using vfs::entry::Entry;
using vfs::entry::EntryPtr;
using vfs::entry::create_subdir;
using vfs::entry::find_locked_by_plain_name;
using vfs::entry::refuse_inside_locked_folder;
using vfs::entry::is_folder_unlock_saved;
using vfs::entry::notify_provider_of_entry;
using vfs::fs::create_dir;
using jobs::backup::retry_destinations_at;

namespace {

// The locked folder a path names by its plain name, which this device
// recorded when it made or unlocked the folder.
Task<Result<EntryPtr>> find_locked_by_plain_path(const std::string& path) {
    const VPath named(path);
    // The root has neither a name to look for nor a parent to look in.
    if (named.is_root()) co_return std::unexpected(CoreError(ErrorKind::NotFound, "no folder name"));
    // Only the last component is matched against recorded plain names; the folders above it must
    // be found by find_entry as the path spells them.
    auto parent = co_await find_entry(named.parent().str());
    if (!parent) co_return std::unexpected(parent.error());
    const std::string name(named.file_name());
    co_return co_await find_locked_by_plain_name(**parent, name);
}

// The folder is made under its encrypted name, then answered and announced under its plain one.
// The checks run from cheap to costly, and nothing is stored for the new folder until
// create_subdir.
Task<CallResult> create_encrypted_folder(CallRequest call) {
    const auto& request = request_of<tavrin::CreateEncryptedFolderRequest>(call);
    const std::string& parent_path = request.parent_path();
    const std::string& folder_name = request.folder_name();
    if (auto checked = check_request_path(parent_path); !checked) co_return failed(std::move(checked.error()));
    if (auto checked = check_new_name(folder_name); !checked) co_return failed(std::move(checked.error()));
    const auto fs = get_file_system();
    // The same call CreateFolder uses, so a missing parent is made rather than refused.
    auto parent = co_await create_dir(*fs, grpc_client_process(), parent_path, true);
    if (!parent) co_return failed(std::move(parent.error()));
    auto children = co_await get_subfiles(*fs, std::nullopt, parent_path, false, false, false);
    if (!children) co_return failed(std::move(children.error()));
    // The encrypted name cannot reveal a clash with a plain one, so the names as listed are
    // compared before anything is made. With "Photos" asked for, a folder "Photos" answers
    // AlreadyExists and a file "Photos" NotADirectory.
    for (const auto& child : *children) {
        if (child->get_name() != folder_name) continue;
        if (child->is_dir()) co_return failed(CoreError(ErrorKind::AlreadyExists, folder_name + " already exists"));
        co_return failed(CoreError(ErrorKind::NotADirectory, folder_name + " exists but not a directory"));
    }
    if (auto open = co_await refuse_inside_locked_folder(**parent, folder_name); !open) {
        co_return failed(std::move(open.error()));
    }
    auto stored_name = crypt::encrypt_file_name(folder_name, request.password());
    if (!stored_name) co_return failed(std::move(stored_name.error()));
    auto stored = co_await create_subdir(**parent, *stored_name, true);
    if (!stored) co_return failed(std::move(stored.error()));
    // Decrypting the entry just made with the same password gives the view used from here on; it
    // needs its parent set before get_path is asked for.
    auto view = decrypt_file_name(stored->first, request.password());
    if (!view) co_return failed(std::move(view.error()));
    (*view)->set_parent(**parent);
    if (auto notified = notify_provider_of_entry(**parent, *view); !notified) {
        co_return failed(std::move(notified.error()));
    }
    // The folder is unlocked as an unlock for this session is, and shown
    // once: the view takes the stored name's place in the cached listing,
    // and a listing made afresh (local folders are never cached) decrypts
    // it with the password recorded here, on disk only when asked to.
    const VPath stored_path(join_paths(parent_path, *stored_name));
    // Both records are keyed by the stored path, not the plain one, because the stored name is
    // what a fresh listing gets from the storage.
    co_await file_properties().set_file_property(stored_path, request.password(), request.save_password());
    co_await file_properties().set_plain_name(stored_path, folder_name);
    if (!stored->first->get_api()->is_local()) {
        const VPath folder((*parent)->get_path());
        co_await dir_cache().remove_item(folder, *stored_name, true, false);
        co_await dir_cache().add_item(folder, *view, false);
    }
    // Sent after the cache and the records are updated, and with the plain path, so that whoever
    // lists the parent on this event can find the folder under the name announced.
    co_await announce_change(*fs, ChangeEvent::created((*view)->get_path(), true), true);
    tavrin::CreateFolderReply reply;
    *reply.mutable_folder_created() = entry_to_cloud_file(**view);
    // Its unlock is recorded either way; it is saved only when asked to.
    reply.mutable_folder_created()->set_is_unlock_saved(request.save_password());
    co_return reply_with(std::move(reply));
}

// Accepts the stored path or, for a folder this device has recorded, the plain one. Files are
// handled as well as folders, which is why the view is asked for is_dir below.
Task<CallResult> unlock_encrypted_file(CallRequest call) {
    const auto& request = request_of<tavrin::UnlockEncryptedFileRequest>(call);
    const std::string& path = request.path();
    if (auto checked = check_request_path(path); !checked) co_return failed(std::move(checked.error()));
    auto entry = co_await find_entry(path);
    if (!entry) {
        auto known = co_await find_locked_by_plain_path(path);
        // When both lookups fail, the first error is answered, as it concerns the path the client
        // sent.
        if (!known) co_return failed(std::move(entry.error()));
        entry = std::move(known);
    }
    const auto parent = (*entry)->get_parent();
    if (!parent) {
        co_return failed(CoreError(ErrorKind::NotFound, "unlock_encrypted_file " + path + " error: parent not found"));
    }
    // Taken before the view exists: the password check, the cache removal and the property key all
    // need the stored name.
    const std::string stored_name = (*entry)->get_name();
    // The password is judged before the view is made and linked to the
    // stored entry: a wrong one must leave the folder locked.
    if (auto checked = crypt::check_name_password(stored_name, request.password()); !checked) {
        co_return failed(std::move(checked.error()));
    }
    auto view = decrypt_file_name(*entry, request.password());
    if (!view) co_return failed(std::move(view.error()));
    (*view)->set_parent(*parent);
    const std::string view_path = (*view)->get_path();
    const VPath folder(parent->get_path());
    // Removal goes by the stored name and the addition by the view; without the removal the cached
    // folder would list the same entry under two names.
    co_await dir_cache().remove_item(folder, stored_name, (*view)->is_dir(), false);
    co_await dir_cache().add_item(folder, *view, false);
    const VPath stored_path = folder.join(stored_name);
    co_await file_properties().set_file_property(stored_path, request.password(), request.permanent_unlock());
    co_await file_properties().set_plain_name(stored_path, (*view)->get_name());
    // Backups that waited for the folder copy into it now.
    retry_destinations_at(view_path);
    // Tried under both names, so a destination written either way is matched: for a stored name
    // "Xy" shown as "Photos" in /a, these are /a/Photos and /a/Xy.
    retry_destinations_at(stored_path.str());
    co_return reply_with(operation_succeeded({slash_path(view_path)}));
}

// Turns an unlocked entry back into its stored form. The stored entry comes from the crypt context
// of the view, so no password is needed.
Task<CallResult> lock_encrypted_file(CallRequest call) {
    const auto& request = request_of<tavrin::FileRequest>(call);
    const std::string& path = request.path();
    if (auto checked = check_request_path(path); !checked) co_return failed(std::move(checked.error()));
    auto entry = co_await find_entry(path);
    if (!entry) co_return failed(std::move(entry.error()));
    // An entry that does not pass this test cannot be locked by itself, and the answer points the
    // client to the top folder or file instead.
    if (!is_folder_unlock_saved(**entry)) {
        co_return failed(CoreError(ErrorKind::PermissionDenied,
                                   "lock_encrypted_file " + path +
                                       " error: can't lock, lock the top folder/file please"));
    }
    const auto parent = (*entry)->get_parent();
    if (!parent) {
        co_return failed(CoreError(ErrorKind::NotFound, "lock_encrypted_file " + path + " error: parent not found"));
    }
    const auto context = (*entry)->get_crypt_context();
    if (!context) {
        co_return failed(CoreError(ErrorKind::NotFound, "lock_encrypted_file " + path + " error: not encrypted"));
    }
    // A separate Entry copied from the base one; its link to the view is cleared and its parent
    // set before get_path, so that the path is built from the stored name.
    Entry stored = context->base_entry;
    stored.clear_decrypted_view();
    stored.set_parent(*parent);
    const std::string stored_path = stored.get_path();
    const VPath folder(parent->get_path());
    // Both names are removed, whichever of them the cached listing holds, before the stored entry
    // is added.
    co_await dir_cache().remove_item(folder, stored.get_name(), stored.is_dir(), false);
    co_await dir_cache().remove_item(folder, (*entry)->get_name(), (*entry)->is_dir(), false);
    co_await dir_cache().add_item(folder, std::make_shared<Entry>(stored), false);
    // An empty optional stands where the unlock passed a password. No plain name is touched here,
    // so the plain path can still serve a later unlock.
    co_await file_properties().set_file_property(VPath(stored_path), std::nullopt, true);
    co_return reply_with(operation_succeeded({slash_path(stored_path)}));
}

}  // namespace

void register_encrypted_folder_handlers(Service& service) {
    service.add_unary("CreateEncryptedFolder", create_encrypted_folder);
    service.add_unary("UnlockEncryptedFile", unlock_encrypted_file);
    service.add_unary("LockEncryptedFile", lock_encrypted_file);
}

}  // namespace cloudapi::grpc_server::handlers
