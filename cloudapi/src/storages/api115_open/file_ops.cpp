// Folder creation, rename, move, copy, delete, folder properties and
// download links of a 115 open-platform account.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "storages/api115_common/download_address.hpp"
#include "storages/api115_common/url_expiry.hpp"
#include "storages/api115_open/cloud115_open_api.hpp"
#include "storages/api115_open/entry_rules.hpp"
#include "storages/api115_open/open_records.hpp"
#include "storages/api115_open/request_policy.hpp"
#include "kit/logging/logging.hpp"
#include "kit/clock.hpp"
#include "kit/filetime.hpp"
#include "kit/vpath.hpp"

namespace cloudapi::storages::api115_open {

using http_client::FormFields;
using http_client::HttpMethod;
using kit::CoreError;
using kit::ErrorKind;
using kit::FileTime;
using kit::OrderedJson;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using vfs::provider::plain_change_only;
using kit::clock;
using kit::fail;
using kit::filetime_now;
using kit::is_safe_path_component;
using vfs::entry::Entry;
using vfs::entry::EntryAttr;
using vfs::entry::EntryPtr;
using vfs::entry::FileType;
using vfs::provider::DownloadUrl;
using vfs::provider::FileDetailProperties;

namespace {

// Bounds the requests get_download_url sends for one link. Each failed call is followed by a 500
// ms sleep, so five failures add 2.5 seconds of waiting.
constexpr int kDownloadUrlAttempts = 5;

// Ids keep the order of the list: entries 11, 12 and 13 give "11,12,13", and an empty list gives
// an empty string.
std::string joined_ids(const std::vector<Entry>& entries) {
    std::string joined;
    for (const auto& entry : entries) {
        if (!joined.empty()) joined += ',';
        joined += entry.get_id();
    }
    return joined;
}

// One form request whose reply data is not needed.
Task<VoidResult> post_form(const Cloud115OpenAPI& api, std::string path, FormFields form) {
    // path and form are taken by value, so the coroutine frame owns them while the request is
    // under way. api is only a reference and must outlive the await.
    OpenCall call;
    call.method = HttpMethod::Post;
    call.path = std::move(path);
    call.form = std::move(form);
    auto done = co_await call_115open_api<OrderedJson>(api, std::move(call), any_value);
    if (!done) co_return fail(std::move(done.error()));
    co_return VoidResult{};
}

}  // namespace

// The new Entry is built from the reply, without a second listing: the id is the platform's, the
// name is the echoed one if usable, and parent supplies only its id.
Task<Result<EntryPtr>> Cloud115OpenAPI::create_folder(const Entry& parent, std::string name) {
    OpenCall call;
    call.method = HttpMethod::Post;
    call.path = "/open/folder/add";
    // name is copied into the form, not moved, because it is still needed below as the fallback
    // for the echoed name.
    call.form = FormFields{{"pid", parent.get_id()}, {"file_name", name}};
    auto created = co_await call_115open_api<CreateFolderResult>(*this, std::move(call), read_create_folder_result);
    if (!created) co_return fail(std::move(created.error()));
    // When decoding yields no value, the echoed name is used as it came.
    std::string shown = decode_backslash_escapes(created->file_name).value_or(created->file_name);
    // A name the platform echoes must still be one file name here.
    if (!is_safe_path_component(shown)) shown = std::move(name);
    // These times come from the local clock after the reply, not from the platform, so a later
    // listing may show others.
    const FileTime created_at = filetime_now();
    const FileTime accessed_at = filetime_now();
    const FileTime written_at = filetime_now();
    EntryAttr attr = EntryAttr::make(created->file_id, std::move(shown), FileType::Directory, created_at,
                                     accessed_at, written_at);
    co_return std::make_shared<Entry>(Entry::make(std::move(attr), *this));
}

// The bool parameter is unnamed and has no effect on the request; the same holds for the other two
// delete methods.
Task<VoidResult> Cloud115OpenAPI::delete_entry(const Entry& entry, bool) {
    FormFields form{{"file_ids", entry.get_id()}};
    co_return co_await post_form(*this, "/open/ufile/delete", std::move(form));
}

Task<VoidResult> Cloud115OpenAPI::delete_by_id(std::string id, bool) {
    FormFields form{{"file_ids", std::move(id)}};
    co_return co_await post_form(*this, "/open/ufile/delete", std::move(form));
}

// An empty list succeeds without a request. Otherwise one request carries all ids, so there is one
// result for the whole batch and none per entry.
Task<VoidResult> Cloud115OpenAPI::delete_entries(std::vector<Entry> entries, bool) {
    if (entries.empty()) co_return VoidResult{};
    FormFields form{{"file_ids", joined_ids(entries)}};
    co_return co_await post_form(*this, "/open/ufile/delete", std::move(form));
}

Task<VoidResult> Cloud115OpenAPI::rename_entry(const Entry& entry, std::string new_name,
                                               NameTaken taken) {
    // The check runs before the request, so a refusal leaves both the platform and the local entry
    // unchanged.
    if (auto plain = plain_change_only(entry, taken); !plain) co_return plain;
    // The name is worked out once and used twice, in the form and then in the local entry, so both
    // hold the same text. That is why the form gets a copy.
    std::string stored = stored_rename(entry.is_dir(), entry.get_original_name(), new_name);
    FormFields form{{"file_id", entry.get_id()}, {"file_name", stored}};
    auto renamed = co_await post_form(*this, "/open/ufile/update", std::move(form));
    // The local name may change only after the platform has accepted the new one; on an error the
    // entry keeps its old name.
    if (!renamed) co_return renamed;
    // Copies of an entry share its cells.
    Entry(entry).set_original_name(std::move(stored));
    co_return VoidResult{};
}

// Wraps the entry in a list of one, so single and batch copies send the same request.
Task<VoidResult> Cloud115OpenAPI::copy_entry(const Entry& entry, const Entry& to_folder) {
    std::vector<Entry> entries{entry};
    co_return co_await copy_entries(std::move(entries), to_folder);
}

Task<VoidResult> Cloud115OpenAPI::copy_entries(std::vector<Entry> entries, const Entry& to_folder) {
    // Field names differ between the requests: copy takes the target as "pid" and the comma-joined
    // ids as "file_id", while move takes "to_cid" and "file_ids".
    FormFields form{{"pid", to_folder.get_id()}, {"file_id", joined_ids(entries)}};
    co_return co_await post_form(*this, "/open/ufile/copy", std::move(form));
}

Task<VoidResult> Cloud115OpenAPI::move_entry(const Entry& entry, const Entry& to_folder,
                                             std::string new_name, NameTaken taken) {
    // new_name goes only to this check. The move request has no name field, so nothing after this
    // line can rename the entry.
    if (auto plain = plain_change_only(entry, taken, &new_name); !plain) co_return plain;
    std::vector<Entry> entries{entry};
    co_return co_await move_entries(std::move(entries), to_folder);
}

Task<VoidResult> Cloud115OpenAPI::move_entries(std::vector<Entry> entries, const Entry& to_folder) {
    FormFields form{{"to_cid", to_folder.get_id()}, {"file_ids", joined_ids(entries)}};
    co_return co_await post_form(*this, "/open/ufile/move", std::move(form));
}

// Combines one folder info reply with the entry's own name; only the path needs assembling, the
// other fields are copied or converted.
Task<Result<FileDetailProperties>> Cloud115OpenAPI::get_file_detail_properties(const Entry& entry) {
    const std::string id = entry.get_id();
    // The root has the id "0" and is refused here, before a request is made.
    if (id == "0") co_return fail(ErrorKind::GeneralFailure, "Root entry has no properties");
    OpenCall call;
    call.method = HttpMethod::Get;
    call.path = "/open/folder/get_info";
    call.query = FormFields{{"file_id", id}};
    auto details =
        co_await call_115open_api<FolderDetailProperties>(*this, std::move(call), read_folder_detail_properties);
    if (!details) co_return fail(std::move(details.error()));
    FileDetailProperties properties;
    properties.file_count = details->count;
    properties.folder_count = details->folder_count;
    properties.total_size = folder_size_bytes(details->size);
    // The mark arrives as text; anything other than "1" counts as unmarked.
    properties.is_marked = details->is_mark == "1";
    if (details->paths) {
        for (const auto& item : *details->paths) {
            // The ancestor with id 0 is the root and adds no segment. With ancestors 0 and 7
            // "Movies" and an entry "a.mkv", the path becomes "/Movies/a.mkv"; without ancestors
            // it is "/a.mkv".
            if (item.file_id != 0) properties.path += "/" + item.file_name;
        }
    }
    properties.path += "/" + entry.get_name();
    co_return properties;
}

// Asks for the link until a reply holds an address or the attempts run out. A corrupted entry or
// one without a pick code fails before the first request, since retrying could not help.
Task<Result<DownloadUrl>> Cloud115OpenAPI::get_download_url(const Entry& entry) {
    if (entry.is_corrupted()) co_return fail(ErrorKind::GeneralFailure, "Entry " + entry.get_path() + " is corrupted");
    auto pick_code = entry.get_custom_data();
    if (!pick_code) co_return fail(ErrorKind::GeneralFailure, "115 get_download_url: no pick code");
    // The error returned when no attempt succeeds. A failed call replaces it with its own error;
    // if every call succeeds but none brings a link, this PermissionDenied is what the caller
    // sees.
    CoreError pending(ErrorKind::PermissionDenied, "get_download_url of " + entry.get_path() + " failed");
    for (int attempt = 0; attempt < kDownloadUrlAttempts; ++attempt) {
        OpenCall call;
        call.method = HttpMethod::Post;
        call.path = "/open/ufile/downurl";
        call.form = FormFields{{"pick_code", *pick_code}};
        call.enveloped = false;
        auto reply = co_await call_115open_api<OrderedJson>(*this, std::move(call), any_value);
        // Only a failed call waits before the next attempt; a reply without a usable link goes
        // straight on to the next one.
        if (!reply) {
            pending = std::move(reply.error());
            co_await clock().sleep(std::chrono::milliseconds(500));
            continue;
        }
        // find answers end() for a reply that is no object.
        const auto data = reply->find("data");
        if (data == reply->end()) continue;
        if (auto link = api115_common::first_download_address(*data)) {
            DownloadUrl url;
            // The expiry must be read before the next line moves the URL text out of link.
            url.expire_time = api115_common::parse_url_expire_time(link->url);
            url.url = std::move(link->url);
            co_return url;
        }
    }
    co_return fail(std::move(pending));
}

// Uses the same parser as get_download_url, so a stored URL yields the expiry that was reported
// with it. No request is made.
std::optional<FileTime> Cloud115OpenAPI::download_url_expiry(std::string_view url) const {
    return api115_common::parse_url_expire_time(url);
}

}  // namespace cloudapi::storages::api115_open
