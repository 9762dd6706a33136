// Folder creation, renames, deletions, copies and moves. Deletions, copies
// and moves go as server-side batch tasks: one per call and space.
#include <algorithm>
#include <iterator>
#include <utility>

#include <nlohmann/json.hpp>

#include "storages/api189/cloud189_api.hpp"
#include "storages/api189/records.hpp"
#include "storages/api189/request.hpp"
#include "storages/api189/xml_record.hpp"

namespace cloudapi::storages::api189 {

using http_client::HttpMethod;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using vfs::provider::plain_change_only;
using kit::fail;
using vfs::entry::Entry;
using vfs::entry::EntryAttr;
using vfs::entry::EntryPtr;
using vfs::entry::FileType;

namespace {

// Handed to cloud189_url, which names this setting in its error when the address is empty.
const std::string kApiSetting = "CLOUD189_API_URL";

// [{"fileId":"…","fileName":"…","isFolder":true},…] without white space.
std::string task_infos(const std::vector<Entry>& entries) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Entry& entry : entries) {
        nlohmann::ordered_json info;
        // Only the file id goes in here; the family id travels as a separate field of the request.
        // "12_7" with the name "a.txt" gives {"fileId":"12","fileName":"a.txt","isFolder":false}.
        info["fileId"] = split_189_id(entry.get_id()).id;
        info["fileName"] = entry.get_name();
        info["isFolder"] = entry.is_dir();
        list.push_back(std::move(info));
    }
    // The -1 asks for compact output, and `false` leaves non-ASCII names as UTF-8. With `replace`,
    // invalid UTF-8 in a name becomes the replacement character, where the default handler would
    // throw.
    return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// Reads the folder described by the answer to a creation. `suffix` is added to its id as in a
// listing, so the new entry and a listed one have the same id.
Result<EntryAttr> read_189_folder(const XmlRecord& root, const std::string& suffix) {
    auto id = root.text("id");
    if (!id) return fail(id.error());
    auto name = root.text("name");
    if (!name) return fail(name.error());
    auto created = root.time("createDate");
    if (!created) return fail(created.error());
    auto changed = root.time("lastOpTime");
    if (!changed) return fail(changed.error());
    return EntryAttr{*id + suffix, std::move(*name), FileType::Directory, 0, *created, *changed, *changed};
}

Task<Result<EntryPtr>> Cloud189API::create_folder(const Entry& parent, std::string name) {
    const Cloud189Id split = split_189_id(parent.get_id());
    auto url = cloud189_url(hosts().web_api, kApiSetting.c_str(),
                            split.family_id ? "/family/file/createFolder.action" : "/createFolder.action");
    if (!url) co_return fail(url.error());
    Cloud189Call call;
    call.method = HttpMethod::Post;
    call.url = std::move(*url);
    call.family = split.family_id.has_value();
    // The field for the parent has a different name in each kind of space: parentId in a family,
    // parentFolderId in the personal one.
    if (split.family_id) {
        call.query = {{"parentId", split.id}, {"familyId", *split.family_id}, {"folderName", name}};
    } else {
        call.query = {{"parentFolderId", split.id}, {"folderName", name}};
    }
    auto body = co_await request_189(*this, std::move(call));
    if (!body) co_return fail(body.error());
    // The space is taken from the parent: a folder "12" created in family 7 becomes "12_7", and
    // later calls on it go to that family.
    const std::string suffix = split.family_id ? "_" + *split.family_id : "";
    auto attr = read_xml_record(*body, [&](const XmlRecord& root) { return read_189_folder(root, suffix); });
    // An error at this point concerns reading the answer; the service has already handled the
    // request.
    if (!attr) co_return fail(attr.error());
    // The new folder joins its parent's storage, or this object when the parent has none, the same
    // choice list_files_189 makes.
    const auto storage = parent.get_api();
    co_return std::make_shared<Entry>(Entry::make(std::move(*attr), storage ? *storage : *this));
}

Task<VoidResult> Cloud189API::rename_entry(const Entry& entry, std::string new_name,
                                           NameTaken taken) {
    // A refusal by this check is handed back as it is, before anything is sent.
    if (auto plain = plain_change_only(entry, taken); !plain) co_return plain;
    const Cloud189Id split = split_189_id(entry.get_id());
    Cloud189Call call;
    call.method = HttpMethod::Post;
    call.family = split.family_id.has_value();
    // The family id goes in the query, while the entry's id and new name go in the form.
    if (split.family_id) call.query = {{"familyId", *split.family_id}};
    // Family and personal renames share their last path part: "/family/file" in front gives the
    // family address, an empty prefix the personal one.
    const std::string base = split.family_id ? "/family/file" : "";
    std::string path;
    if (entry.is_dir()) {
        path = base + "/renameFolder.action";
        call.form = {{"folderId", split.id}, {"destFolderName", std::move(new_name)}};
    } else if (entry.is_file()) {
        path = base + "/renameFile.action";
        call.form = {{"fileId", split.id}, {"destFileName", std::move(new_name)}};
    } else {
        // An entry that is neither folder nor file counts as renamed, without a request.
        co_return VoidResult{};
    }
    auto url = cloud189_url(hosts().web_api, kApiSetting.c_str(), path);
    if (!url) co_return fail(url.error());
    call.url = std::move(*url);
    auto body = co_await request_189(*this, std::move(call));
    if (!body) co_return fail(body.error());
    co_return VoidResult{};
}

// Works from an id alone. A batch task also wants the name and the folder flag, which are not
// known here, so this sends the single-file request instead.
Task<VoidResult> Cloud189API::delete_by_id(std::string id, bool) {
    // The request addresses the personal space only: an id of a family
    // entry would name some other file there, or none.
    if (split_189_id(id).family_id) {
        co_return fail(ErrorKind::Unsupported, "delete_by_id of a family space entry is not supported for " +
                                                   api_name());
    }
    auto url = cloud189_url(hosts().web_api, kApiSetting.c_str(), "/deleteFile.action");
    if (!url) co_return fail(url.error());
    Cloud189Call call;
    call.method = HttpMethod::Post;
    call.url = std::move(*url);
    call.form = {{"fileId", std::move(id)}};
    auto body = co_await request_189(*this, std::move(call));
    if (!body) co_return fail(body.error());
    co_return VoidResult{};
}

Task<VoidResult> Cloud189API::delete_entry(const Entry& entry, bool permanently) {
    std::vector<Entry> entries{entry};
    co_return co_await delete_entries(std::move(entries), permanently);
}

// The flag is left unnamed because it changes nothing: both kinds of deletion send the same DELETE
// task.
Task<VoidResult> Cloud189API::delete_entries(std::vector<Entry> entries, bool) {
    co_return co_await create_batch_task("DELETE", std::move(entries), nullptr);
}

Task<VoidResult> Cloud189API::copy_entry(const Entry& entry, const Entry& to_folder) {
    std::vector<Entry> entries{entry};
    co_return co_await copy_entries(std::move(entries), to_folder);
}

Task<VoidResult> Cloud189API::copy_entries(std::vector<Entry> entries, const Entry& to_folder) {
    co_return co_await create_batch_task("COPY", std::move(entries), &to_folder);
}

Task<VoidResult> Cloud189API::move_entry(const Entry& entry, const Entry& to_folder,
                                         std::string new_name, NameTaken taken) {
    // The MOVE task has no field for a new name, so `new_name` is passed to this check and used
    // nowhere else.
    if (auto plain = plain_change_only(entry, taken, &new_name); !plain) co_return plain;
    std::vector<Entry> entries{entry};
    co_return co_await move_entries(std::move(entries), to_folder);
}

Task<VoidResult> Cloud189API::move_entries(std::vector<Entry> entries, const Entry& to_folder) {
    co_return co_await create_batch_task("MOVE", std::move(entries), &to_folder);
}

// Groups the entries by space, checks them against the target, then sends one task per group.
// `type` is "DELETE", "COPY" or "MOVE"; `target` is null for a deletion. All checks come before
// the first request, so a refused copy or move sends nothing.
Task<VoidResult> Cloud189API::create_batch_task(std::string type, std::vector<Entry> entries, const Entry* target) {
    // Nothing to do is a success, even when the service address is not set.
    if (entries.empty()) co_return VoidResult{};
    auto url = cloud189_url(hosts().web_api, kApiSetting.c_str(), "/batch/createBatchTask.action");
    if (!url) co_return fail(url.error());

    // A task runs in one space. Entries of several spaces go as one task
    // per space, in the order the spaces first appear; a copy or move
    // names a target folder of one space, and the service cannot carry
    // entries of another space there.
    std::vector<std::pair<std::optional<std::string>, std::vector<Entry>>> spaces;
    for (Entry& entry : entries) {
        auto family_id = split_189_id(entry.get_id()).family_id;
        // An absent family id equals only another absent one, so personal entries form a group of
        // their own. Ids "1", "2_7", "3", "4_7" give the personal group 1, 3 and then the family 7
        // group 2, 4.
        auto space = std::find_if(spaces.begin(), spaces.end(), [&](const auto& s) { return s.first == family_id; });
        if (space == spaces.end()) {
            spaces.emplace_back(family_id, std::vector<Entry>{});
            // The insertion may have moved the vector's storage, which makes the old iterator
            // invalid, so it is taken afresh.
            space = std::prev(spaces.end());
        }
        space->second.push_back(std::move(entry));
    }
    // The target's id is copied here, before the first request, so that `target` is not read again
    // after the coroutine has been suspended.
    std::optional<Cloud189Id> target_id;
    if (target) {
        target_id = split_189_id(target->get_id());
        // One entry from a foreign space refuses the whole call. Once this passes, there is a
        // single group, so a copy or move is always one task; only a deletion can need several.
        for (const auto& space : spaces) {
            if (space.first != target_id->family_id) {
                const std::string verb = type == "COPY" ? "copy" : "move";
                co_return fail(ErrorKind::Unsupported,
                               verb + " between personal and family spaces is not supported for " +
                                   api_name());
            }
        }
    }

    for (auto& space : spaces) {
        const std::optional<std::string>& family_id = space.first;
        Cloud189Call call;
        call.method = HttpMethod::Post;
        // Copied because each further space sends its task to the same address.
        call.url = *url;
        call.family = family_id.has_value();
        call.form = {{"type", type}, {"taskInfos", task_infos(space.second)}};
        if (target_id) call.form.emplace_back("targetFolderId", target_id->id);
        if (family_id) call.form.emplace_back("familyId", *family_id);
        auto body = co_await request_189(*this, std::move(call));
        // Stops at the first failure: spaces before it already have their tasks, those after it
        // get none. Success means that the service answered each request; the progress of a task
        // is not asked for.
        if (!body) co_return fail(body.error());
    }
    co_return VoidResult{};
}

}  // namespace cloudapi::storages::api189
