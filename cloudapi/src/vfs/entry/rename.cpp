#include "vfs/entry/rename.hpp"

#include "vfs/entry/name_rule.hpp"

#include <utility>

#include "vfs/provider/api.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "vfs/entry/attached.hpp"
#include "vfs/entry/moved_shadow.hpp"
#include "vfs/entry/names.hpp"
#include "vfs/entry/open_followers.hpp"
#include "vfs/fs_listing.hpp"
#include "vfs/virtual_file_system.hpp"
#include "vfs/local_tmp_file.hpp"
#include "kit/async_mutex.hpp"

namespace cloudapi::vfs::entry {

using kit::ErrorKind;
using kit::Task;
using kit::VoidResult;
using kit::fail;
using provider::cloud_api_registry;
using provider::save_cloudapi_data;

namespace {

// Renames an account's folder in the registry and saves the registry.
Task<VoidResult> rename_account_folder(const Entry& entry, const std::string& name) {
    const std::string key = entry.api_name() + "/" + entry.api_user();
    const auto record = cloud_api_registry().find(entry.api_name(), entry.api_user());
    if (!record) co_return fail(ErrorKind::NotFound, "rename_api, " + key + " not found");
    const bool mark_for_upload = !record->storage->skip_account_sync();
    const bool renamed = record->dir_name->with_write([&](std::string& dir_name) {
        auto parent = get_parent_path(dir_name);
        if (!parent) return false;
        dir_name = join_virtual_path(*parent, name);
        return true;
    });
    if (!renamed) co_return fail(ErrorKind::NotFound, "rename_api, " + key + " parent path not found");
    co_return co_await save_cloudapi_data(mark_for_upload);
}

// Renames the object behind the entry at its storage. A waiting file whose
// upload already stored an object at its id (an upload stopped after that,
// or one whose completion waits for this rename) has that object renamed
// with it: under the file's old name nothing would ever move it again.
Task<VoidResult> rename_at_storage(const Entry& entry, const std::string& name, NameTaken taken) {
    if (const auto local = entry.get_local_entry()) {
        const std::string id_before = entry.get_id();
        if (!local->has_shadow() && entry.get_uploaded_id() == id_before) {
            co_return co_await entry.get_api()->rename_entry(entry, name, taken);
        }
        auto renamed = co_await local->rename(name, taken);
        if (renamed) follow_moved_shadow(entry, id_before);
        co_return renamed;
    }
    if (entry.get_linked_entry()) co_return VoidResult{};
    const auto storage = entry.get_api();
    co_return co_await storage->rename_entry(entry, name, taken);
}

// A file whose content so far lives only in its local temporary file has
// nothing at its storage to rename, but its id may still be the path a new
// file of the old name gets (storages whose ids are paths form them so).
// Such an id follows the new name: listings merge children by id, and a new
// file made under the old name would otherwise be taken for this one.
void follow_name_in_pending_id(const Entry& entry, const std::string& old_name,
                               const std::string& new_name) {
    const auto local = entry.get_local_entry();
    if (!local || local->has_shadow()) return;
    const std::string id = entry.get_id();
    if (id.size() < old_name.size() || !id.ends_with(old_name)) return;
    const std::size_t stem = id.size() - old_name.size();
    if (stem > 0 && id[stem - 1] != '/') return;
    Entry target = entry;
    target.set_id(id.substr(0, stem) + new_name);
}

}  // namespace

Task<VoidResult> rename_api(const Entry& entry, std::string new_name, bool event_flag,
                            NameTaken taken) {
    const std::string name = renamed_form(*entry.get_api(), new_name);
    auto guard = co_await entry.operation_lock().lock();
    if (entry.get_name() == name) co_return VoidResult{};
    const auto parent = taken == NameTaken::MustBeFree ? entry.get_parent() : std::nullopt;
    if (parent) {
        auto siblings = co_await children_meeting_name(*get_file_system(), std::make_shared<Entry>(*parent), name,
                                                       false, false, event_flag);
        if (!siblings) co_return std::unexpected(siblings.error());
        for (const auto& sibling : *siblings) {
            if (sibling->get_name() == name) {
                co_return fail(ErrorKind::AlreadyExists, "rename " + name + " failed, file name exists");
            }
        }
    }
    // Taken before the storage gives the file its new id.
    const std::vector<EntryPtr> followers = open_followers_of(entry);
    VoidResult renamed;
    if (entry.qualify_id()) {
        renamed = co_await rename_account_folder(entry, name);
    } else {
        renamed = co_await rename_at_storage(entry, name, taken);
    }
    if (!renamed) co_return renamed;
    if (!entry.qualify_id()) follow_name_in_pending_id(entry, entry.get_name(), name);
    // The downloader is kept under the old path, so it goes before the name changes.
    remove_downloader(entry);
    Entry target = entry;
    target.set_name(name);
    follow_renamed(followers, entry);
    co_return renamed;
}

}  // namespace cloudapi::vfs::entry
