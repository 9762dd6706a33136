// Listings and search: paged requests of 100 items, each item turned into
// an entry of this account. At the account's root the other drives come
// first, as folders.
#include <set>
#include <utility>

#include "storages/aliyundrive_open/aliyundrive_api.hpp"
#include "storages/aliyundrive_open/rfc3339.hpp"
#include "kit/logging/logging.hpp"
#include "kit/filetime.hpp"
#include "kit/vpath.hpp"
#include "storages/aliyundrive_open/log_target.hpp"

namespace cloudapi::storages::aliyundrive_open {

using http_client::HttpMethod;
using kit::ErrorKind;
using kit::FileTime;
using kit::OrderedJson;
using kit::Result;
using kit::Task;
using kit::fail;
using kit::filetime_now;
using kit::is_safe_path_component;
using vfs::entry::Entry;
using vfs::entry::EntryAttr;
using vfs::entry::EntryPtr;
using vfs::entry::FileType;
using vfs::entry::FlagCell;
using vfs::entry::HashKind;
using vfs::entry::TextCell;
using vfs::provider::EntryList;

namespace {


// Text that cannot be parsed becomes the current time instead of failing the listing, so such an
// item gets a different time on each listing.
FileTime time_or_now(const std::string& text) {
    return parse_rfc3339(text).value_or(filetime_now());
}

}  // namespace

// Turns one listed item into an entry. listed_drive_id is the drive the request asked for; it
// matters just for the flag check below, while the id is built from the item's own drive.
EntryPtr AliyunDriveOpenAPI::entry_from_file_item(const FileItem& item,
                                                  std::string_view listed_drive_id) const {
    EntryAttr attr;
    attr.id = item.drive_id + "_" + item.file_id;
    attr.name = item.name;
    // Any type other than "folder" counts as a regular file, and a missing size is stored as 0.
    attr.filetype = item.type == "folder" ? FileType::Directory : FileType::RegularFile;
    attr.size = item.size.value_or(0);
    attr.create_time = time_or_now(item.created_at);
    const FileTime updated = time_or_now(item.updated_at);
    // The item brings no access time, so the update time serves for both.
    attr.access_time = updated;
    attr.write_time = updated;
    auto entry = std::make_shared<Entry>(Entry::make(std::move(attr), *this));
    // Flag 2 marks the entry on any drive, 103 just when the listed drive is the resource drive.
    // With no resource drive stored, the empty optional equals no drive id, so 103 then marks
    // nothing.
    if (item.punish_flag == 2 ||
        (item.punish_flag == 103 && resource_drive_id_->get() == std::optional<std::string>(listed_drive_id))) {
        entry->set_shared_flag(FlagCell::Corrupted, true);
    }
    if (item.content_hash) entry->set_hash(HashKind::Sha1, *item.content_hash);
    if (item.thumbnail) entry->set_optional_text(TextCell::ThumbnailUrl, *item.thumbnail);
    return entry;
}

// Lists one folder, or searches when a query is given, and gathers all pages before returning. A
// failure on a later page drops what was gathered, so the caller gets a full list or an error, not
// a part of one.
Task<Result<EntryList>> AliyunDriveOpenAPI::list_files(const Entry& folder, std::string drive_id,
                                                       std::string file_id, std::optional<std::string> query) {
    EntryList entries;
    if (folder.get_id() == root_id_) {
        for (const auto& [name, id] : clone_sub_drive_ids()) {
            // The id has the usual drive and file form: sub-drive 20 becomes 20_root. Opening that
            // folder then goes through get_subfiles() like any other.
            EntryAttr attr = EntryAttr::make(id + "_root", name, FileType::Directory);
            entries.push_back(std::make_shared<Entry>(Entry::make(std::move(attr), *this)));
        }
    }
    std::string path = "/adrive/v1.0/openFile/list";
    if (query) path = "/adrive/v1.0/openFile/search";
    std::set<std::string> markers_seen;
    std::optional<std::string> marker;
    for (;;) {
        // Built anew for each page, because the call below takes the body by move. Fields that do
        // not apply are sent as null, among them the marker of the first page.
        OrderedJson body = OrderedJson::object();
        body["drive_id"] = drive_id;
        body["parent_file_id"] = file_id;
        // The keyword is placed inside quotes, so report becomes name match "report". search()
        // refuses quotes beforehand because one would end the text early.
        body["query"] = query ? OrderedJson("name match \"" + *query + "\"") : OrderedJson(nullptr);
        body["limit"] = 100;
        body["type"] = "all";
        body["image_thumbnail_width"] = 2048;
        body["order_by"] = query ? OrderedJson("updated_at DESC") : OrderedJson(nullptr);
        body["order_direction"] = "ASC";
        body["marker"] = marker ? OrderedJson(*marker) : OrderedJson(nullptr);
        auto page = co_await call_api_as<ListFileResult>(path, HttpMethod::Post, std::move(body));
        if (!page) co_return fail(std::move(page.error()));
        for (const auto& item : page->items) {
            // Names become path components of the tree.
            if (!is_safe_path_component(item.name)) {
                TV_WARN(kTarget, "aliyundrive listing of {} skips an item whose name is not a usable name",
                        folder.get_path());
                // Just this item is dropped; the rest of the page and the following pages are
                // still read.
                continue;
            }
            entries.push_back(entry_from_file_item(item, drive_id));
        }
        // An empty marker ends the listing, whatever the number of items on the page. With 100
        // items at most per page, 250 items take at least three requests.
        if (page->next_marker.empty()) break;
        // A platform that hands out a marker again would list forever.
        if (!markers_seen.insert(page->next_marker).second) {
            co_return fail(ErrorKind::InvalidData, "aliyundrive listing repeated its next_marker");
        }
        marker = std::move(page->next_marker);
    }
    co_return entries;
}

Task<Result<EntryList>> AliyunDriveOpenAPI::get_subfiles(const Entry& folder) {
    auto parts = co_await parse_file_id(folder.get_id());
    if (!parts) co_return fail(std::move(parts.error()));
    co_return co_await list_files(folder, std::move(parts->first), std::move(parts->second), std::nullopt);
}

// The quote check comes first, so refused text costs no request, not even the one parse_file_id()
// may send.
Task<Result<EntryList>> AliyunDriveOpenAPI::search(const Entry& folder, std::string keyword) {
    // The query language has no escape for a quote inside the quoted text.
    if (keyword.find('"') != std::string::npos) {
        co_return fail(ErrorKind::InvalidInput, "aliyundrive search text cannot hold a double quote");
    }
    auto parts = co_await parse_file_id(folder.get_id());
    if (!parts) co_return fail(std::move(parts.error()));
    std::optional<std::string> query(std::move(keyword));
    co_return co_await list_files(folder, std::move(parts->first), std::move(parts->second), std::move(query));
}

}  // namespace cloudapi::storages::aliyundrive_open
