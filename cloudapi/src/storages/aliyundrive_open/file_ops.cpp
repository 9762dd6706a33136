// Drive ids, entry ids and the operations that change files: folder
// creation, deletes, renames, copies and moves. Operations on several
// files send one request per file, in order, and stop at the first failure;
// none changes entries or cached listings (the callers apply a success).
#include <utility>

#include "accounts/account_registration.hpp"
#include "storages/aliyundrive_open/aliyundrive_api.hpp"
#include "kit/filetime.hpp"
#include "kit/vpath.hpp"

namespace cloudapi::storages::aliyundrive_open {

using accounts::save_cloudapi_data_in_background;
using http_client::HttpMethod;
using kit::CoreError;
using kit::ErrorKind;
using kit::FileTime;
using kit::OrderedJson;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using vfs::provider::plain_change_only;
using kit::fail;
using kit::filetime_now;
using kit::is_safe_path_component;
using vfs::entry::Entry;
using vfs::entry::EntryAttr;
using vfs::entry::EntryPtr;
using vfs::entry::FileType;

namespace {

// Builds the two fields that the delete, rename, copy and move requests share; callers add their
// own fields to the returned object before sending it.
OrderedJson file_body(const std::string& drive_id, const std::string& file_id) {
    OrderedJson body = OrderedJson::object();
    body["drive_id"] = drive_id;
    body["file_id"] = file_id;
    return body;
}

}  // namespace

// Fills the cells from one drive info reply, for init() and parse_file_id() alike. The map holds
// the drives that list_files() shows as folders at the root. A drive equal to the default one is
// left out, because the root already stands for it: with default 10, resource 10 and backup 20,
// just the backup drive gets an entry.
void AliyunDriveOpenAPI::store_drive_ids(const GetDriveInfoResult& info) {
    resource_drive_id_->set(info.resource_drive_id);
    backup_drive_id_->set(info.backup_drive_id);
    std::map<std::string, std::string> sub_drives;
    if (info.resource_drive_id && *info.resource_drive_id != info.default_drive_id) {
        sub_drives.emplace(kAliyunResourceDriveName, *info.resource_drive_id);
    }
    if (info.backup_drive_id && *info.backup_drive_id != info.default_drive_id) {
        sub_drives.emplace(kAliyunBackupDriveName, *info.backup_drive_id);
    }
    sub_drive_ids_->set(std::move(sub_drives));
    // Set after the ids are stored, because parse_file_id() takes this flag as proof that no drive
    // info request is needed.
    drive_ids_loaded_->set(true);
}

// Both requests must succeed before the account has a root. If the second one fails, the user
// names are already set while root_id_ and the drive cells keep their earlier values.
Task<VoidResult> AliyunDriveOpenAPI::init() {
    auto user = co_await call_api_as<UserInfo>("/oauth/users/info", HttpMethod::Get,
                                                            OrderedJson::object());
    if (!user) co_return fail(std::move(user.error()));
    username_ = std::move(user->id);
    nick_name_ = std::move(user->name);
    auto drives = co_await call_api_as<GetDriveInfoResult>("/adrive/v1.0/user/getDriveInfo",
                                                                        HttpMethod::Post, OrderedJson::object());
    if (!drives) co_return fail(std::move(drives.error()));
    store_drive_ids(*drives);
    default_drive_id_ = drives->default_drive_id;
    // Entry ids are a drive id, an underscore and a file id, with "root" as the file id of a
    // drive's top folder: default drive 123 gives 123_root. list_files() compares folder ids with
    // this value to recognise the account's root.
    root_id_ = default_drive_id_ + "_root";
    login_info_->with_write([&](AliyunDriveLoginInfo& login) { login.default_drive_id = default_drive_id_; });
    co_return VoidResult{};
}

// Splits an entry id into drive id and file id. The drive ids are fetched first if nothing has
// stored them yet, so an operation may cost one more request here and can fail before its own
// request is sent.
Task<Result<std::pair<std::string, std::string>>> AliyunDriveOpenAPI::parse_file_id(std::string id) {
    if (!drive_ids_loaded_->get()) {
        auto drives = co_await call_api_as<GetDriveInfoResult>(
            "/adrive/v1.0/user/getDriveInfo", HttpMethod::Post, OrderedJson::object());
        if (!drives) co_return fail(std::move(drives.error()));
        store_drive_ids(*drives);
        // The lambda tells whether the default drive differs from the one in the login data, so an
        // unchanged reply does not start a save.
        const bool changed = login_info_->with_write([&](AliyunDriveLoginInfo& login) {
            if (login.default_drive_id == drives->default_drive_id) return false;
            login.default_drive_id = drives->default_drive_id;
            return true;
        });
        if (changed) save_cloudapi_data_in_background(true);
    }
    co_return split_aliyundrive_id(id);
}

// An empty list sends nothing and succeeds, which delete_entries() relies on. After a failure the
// ids before it stay deleted: if the third of five fails, two are gone, the last two were not
// tried, and the error does not say how far it got.
Task<VoidResult> AliyunDriveOpenAPI::delete_file_ids(std::vector<std::string> ids, bool permanently) {
    const std::string path =
        permanently ? "/adrive/v1.0/openFile/delete" : "/adrive/v1.0/openFile/recyclebin/trash";
    for (const auto& id : ids) {
        auto parts = co_await parse_file_id(id);
        if (!parts) co_return fail(std::move(parts.error()));
        auto reply = co_await call_api_as<AnyJson>(path, HttpMethod::Post, file_body(parts->first, parts->second));
        if (!reply) co_return fail(std::move(reply.error()));
    }
    co_return VoidResult{};
}

// Shared by copy and move, which differ just in the path. The ids are taken by value, so they live
// in the coroutine's frame while it waits for replies.
Task<VoidResult> AliyunDriveOpenAPI::send_file_ids(std::string path, std::string to_folder_id,
                                                   std::vector<std::string> ids) {
    // The target is split once, before the loop, so a bad target fails before a file is touched.
    // Source and target each carry their own drive id, which lets a request name two different
    // drives.
    auto target = co_await parse_file_id(to_folder_id);
    if (!target) co_return fail(std::move(target.error()));
    for (const auto& id : ids) {
        auto parts = co_await parse_file_id(id);
        if (!parts) co_return fail(std::move(parts.error()));
        OrderedJson body = file_body(parts->first, parts->second);
        body["to_drive_id"] = target->first;
        body["to_parent_file_id"] = target->second;
        auto reply = co_await call_api_as<AnyJson>(path, HttpMethod::Post, std::move(body));
        if (!reply) co_return fail(std::move(reply.error()));
    }
    co_return VoidResult{};
}

Task<VoidResult> AliyunDriveOpenAPI::copy_file_ids(std::string to_folder_id, std::vector<std::string> ids) {
    co_return co_await send_file_ids("/adrive/v1.0/openFile/copy", std::move(to_folder_id), std::move(ids));
}

Task<VoidResult> AliyunDriveOpenAPI::move_file_ids(std::string to_folder_id, std::vector<std::string> ids) {
    co_return co_await send_file_ids("/adrive/v1.0/openFile/move", std::move(to_folder_id), std::move(ids));
}

// Returns a new entry built from the reply, without adding it to the parent.
Task<Result<EntryPtr>> AliyunDriveOpenAPI::create_folder(const Entry& parent, std::string name) {
    auto parts = co_await parse_file_id(parent.get_id());
    if (!parts) co_return fail(std::move(parts.error()));
    OrderedJson body = OrderedJson::object();
    body["drive_id"] = parts->first;
    body["parent_file_id"] = parts->second;
    body["name"] = name;
    // Asks the platform not to settle a name clash by picking another name.
    body["check_name_mode"] = "refuse";
    body["type"] = "folder";
    auto created = co_await call_api_as<CreateFolderResult>("/adrive/v1.0/openFile/create",
                                                                         HttpMethod::Post, std::move(body));
    if (!created) co_return fail(std::move(created.error()));
    // The name comes from the platform and becomes a path component here.
    if (!is_safe_path_component(created->file_name)) {
        co_return fail(ErrorKind::InvalidData, "aliyundrive created a folder whose name is not a usable name");
    }
    // The times come from the local clock, not from the reply, so they can differ from those a
    // later listing gives for the same folder.
    const FileTime created_at = filetime_now();
    const FileTime accessed_at = filetime_now();
    const FileTime written_at = filetime_now();
    // Id and name are taken from the reply rather than from the request, and the id has the same
    // form that entry_from_file_item() builds, so parse_file_id() can take it later.
    EntryAttr attr = EntryAttr::make(created->drive_id + "_" + created->file_id, created->file_name,
                                     FileType::Directory, created_at, accessed_at, written_at);
    co_return std::make_shared<Entry>(Entry::make(std::move(attr), *this));
}

Task<VoidResult> AliyunDriveOpenAPI::delete_entry(const Entry& entry, bool permanently) {
    std::vector<std::string> ids{entry.get_id()};
    co_return co_await delete_file_ids(std::move(ids), permanently);
}

// Entries with custom data are deleted one by one during the loop, and a failure there does not
// stop the others. The plain ones are gathered and sent afterwards as one batch. With A plain, B
// custom and C plain, B goes first; if B fails, A and C are still deleted and B's error is
// returned.
Task<VoidResult> AliyunDriveOpenAPI::delete_entries(std::vector<Entry> entries, bool permanently) {
    std::vector<std::string> ids;
    std::optional<CoreError> first_failure;
    for (const auto& entry : entries) {
        if (!entry.get_custom_data()) {
            ids.push_back(entry.get_id());
            continue;
        }
        // A failure is kept so that the caller does not take the entry as gone.
        auto deleted = co_await delete_entry(entry, permanently);
        if (!deleted && !first_failure) first_failure = std::move(deleted.error());
    }
    auto rest = co_await delete_file_ids(std::move(ids), permanently);
    // A failure of the batch takes precedence over one kept from the loop, so just one error
    // reaches the caller even when both parts failed.
    if (!rest) co_return rest;
    if (first_failure) co_return fail(std::move(*first_failure));
    co_return VoidResult{};
}

Task<VoidResult> AliyunDriveOpenAPI::delete_by_id(std::string id, bool permanently) {
    std::vector<std::string> ids{std::move(id)};
    co_return co_await delete_file_ids(std::move(ids), permanently);
}

// Both refusals come before parse_file_id(), so a rename that is not allowed sends no request. The
// new name travels in the same update request as the ids.
Task<VoidResult> AliyunDriveOpenAPI::rename_entry(const Entry& entry, std::string new_name,
                                                  NameTaken taken) {
    if (auto plain = plain_change_only(entry, taken); !plain) co_return plain;
    if (entry.get_custom_data()) {
        co_return fail(ErrorKind::Unsupported, "rename on shared link is not supportedd");
    }
    auto parts = co_await parse_file_id(entry.get_id());
    if (!parts) co_return fail(std::move(parts.error()));
    OrderedJson body = file_body(parts->first, parts->second);
    body["name"] = new_name;
    auto reply = co_await call_api_as<AnyJson>("/adrive/v1.0/openFile/update", HttpMethod::Post, std::move(body));
    if (!reply) co_return fail(std::move(reply.error()));
    co_return VoidResult{};
}

// A list of one id, so single and batch copies share send_file_ids(). The task reads both
// references when it runs, so the entries must outlive it.
Task<VoidResult> AliyunDriveOpenAPI::copy_entry(const Entry& entry, const Entry& to_folder) {
    std::vector<std::string> ids{entry.get_id()};
    co_return co_await copy_file_ids(to_folder.get_id(), std::move(ids));
}

Task<VoidResult> AliyunDriveOpenAPI::move_entry(const Entry& entry, const Entry& to_folder,
                                                std::string new_name, NameTaken taken) {
    // The move request carries no name. new_name is therefore just handed to this check, and a
    // refusal ends the call before anything is sent.
    if (auto plain = plain_change_only(entry, taken, &new_name); !plain) co_return plain;
    std::vector<std::string> ids{entry.get_id()};
    co_return co_await move_file_ids(to_folder.get_id(), std::move(ids));
}

// Common body of copy_entries() and move_entries(), with the same split as delete_entries():
// custom entries singly, then the plain ones as a batch. to_folder is read again after the loop
// has waited for replies, so it must stay alive until the task ends.
Task<VoidResult> AliyunDriveOpenAPI::transfer_entries(std::vector<Entry> entries, const Entry& to_folder,
                                                      bool move) {
    std::vector<std::string> ids;
    std::optional<CoreError> first_failure;
    for (const auto& entry : entries) {
        if (!entry.get_custom_data()) {
            ids.push_back(entry.get_id());
            continue;
        }
        VoidResult done;
        if (move) {
            // Passing the entry's own name makes this a move without a rename.
            done = co_await move_entry(entry, to_folder, entry.get_name(), NameTaken::MustBeFree);
        } else {
            done = co_await copy_entry(entry, to_folder);
        }
        if (!done && !first_failure) first_failure = std::move(done.error());
    }
    // Unlike the batch delete, send_file_ids() splits the target id even for an empty list, which
    // could fetch drive info and fail; the check avoids that when no plain entry was given.
    if (!ids.empty()) {
        std::string target = to_folder.get_id();
        VoidResult rest;
        if (move) {
            rest = co_await move_file_ids(std::move(target), std::move(ids));
        } else {
            rest = co_await copy_file_ids(std::move(target), std::move(ids));
        }
        // As in delete_entries(), the batch's error hides one kept from the loop.
        if (!rest) co_return rest;
    }
    if (first_failure) co_return fail(std::move(*first_failure));
    co_return VoidResult{};
}

Task<VoidResult> AliyunDriveOpenAPI::copy_entries(std::vector<Entry> entries, const Entry& to_folder) {
    co_return co_await transfer_entries(std::move(entries), to_folder, false);
}

Task<VoidResult> AliyunDriveOpenAPI::move_entries(std::vector<Entry> entries, const Entry& to_folder) {
    co_return co_await transfer_entries(std::move(entries), to_folder, true);
}

}  // namespace cloudapi::storages::aliyundrive_open
