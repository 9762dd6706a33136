/*
 * Fetches folder contents or search hits page by page and turns them into entries.
 * get_subfiles_115open drives the loop: it asks list_files_115open for a page at the current
 * offset, converts each item and gathers the results by id. Search replies have another shape, so
 * they are first rewritten as listing items and the loop handles both alike. The loop ends on an
 * empty page, on a page that brings no new id, or once the platform's count is reached; an error
 * on one page discards what was gathered.
 */
#include "storages/api115_open/listing.hpp"

#include <charconv>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "storages/api115_open/request_policy.hpp"
#include "kit/logging/logging.hpp"
#include "kit/text_forms.hpp"
#include "kit/vpath.hpp"

namespace cloudapi::storages::api115_open {

using http_client::FormFields;
using http_client::HttpMethod;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::debug_quoted;
using kit::fail;
using kit::is_safe_path_component;
using vfs::entry::Entry;
using vfs::entry::EntryPtr;
using vfs::provider::EntryList;

namespace {

// The whole text must be a number: "2048" gives 2048.0, while "2048KB", " 2048" and an empty text
// give 0. from_chars ignores the locale, so the decimal sign is always a point.
double size_from_text(const std::string& text) {
    double value = 0.0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
    return ec == std::errc{} && ptr == end ? value : 0.0;
}

}  // namespace

api115_common::FileListInfo file_list_info_from_search(const api115_common::SearchResultItem& hit) {
    api115_common::FileListInfo item;
    item.fid = hit.file_id;
    item.pid = hit.parent_id;
    item.fc = hit.file_category;
    item.fn = hit.file_name;
    item.pc = hit.pick_code;
    item.sha1 = hit.sha1;
    item.upt = hit.user_ptime;
    item.uet = hit.user_utime;
    item.uppt = hit.user_utime;
    // A hit without a size leaves fs at its default.
    if (hit.file_size) item.fs = size_from_text(*hit.file_size);
    return item;
}

Task<Result<FileList>> list_files_115open(const Cloud115OpenAPI& api, std::string cid,
                                          std::optional<std::string> search_value, std::uint64_t offset,
                                          std::uint64_t limit) {
    FormFields query = {{"cid", std::move(cid)}, {"offset", std::to_string(offset)}, {"limit", std::to_string(limit)}};
    OpenCall call;
    call.method = HttpMethod::Get;
    call.enveloped = false;
    if (!search_value) {
        query.emplace_back("cur", "1");
        query.emplace_back("show_dir", "1");
        call.path = "/open/ufile/files";
        call.query = std::move(query);
        co_return co_await call_115open_api<FileList>(api, std::move(call), read_file_list);
    }
    query.emplace_back("search_value", std::move(*search_value));
    call.path = "/open/ufile/search";
    call.query = std::move(query);
    auto page = co_await call_115open_api<api115_common::SearchResultList>(api, std::move(call),
                                                                      api115_common::read_search_result_list);
    if (!page) co_return fail(std::move(page.error()));
    // cid is left unset for searches, so the parent check in get_subfiles_115open does not apply
    // to them.
    FileList list;
    list.count = page->count;
    list.state = page->state;
    list.message = std::move(page->message);
    list.data.reserve(page->data.size());
    for (const auto& hit : page->data) list.data.push_back(file_list_info_from_search(hit));
    co_return list;
}

Task<Result<EntryList>> get_subfiles_115open(const Cloud115OpenAPI& api, const Entry& folder,
                                             std::optional<std::string> search_value) {
    const std::string folder_id = folder.get_id();
    std::uint64_t offset = 0;
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    // Keyed by id, so an item that turns up on two pages, for example because the folder changed
    // in between, yields one entry; the later copy wins.
    std::unordered_map<std::string, EntryPtr> entries;
    // Kept apart from entries because it also holds ids of skipped items. A page made up only of
    // skipped names still counts as progress.
    std::unordered_set<std::string> seen;
    for (;;) {
        auto page = co_await list_files_115open(api, folder_id, search_value, offset, kListPageSize);
        if (!page) co_return fail(std::move(page.error()));
        // The reply's cid is a number and the folder id is text, hence the conversion. A page that
        // belongs to another folder fails the call instead of mixing in foreign items.
        if (page->cid && std::to_string(*page->cid) != folder_id) {
            co_return fail(ErrorKind::NotFound, "115 get subfiles error: parent id mismatch");
        }
        if (page->count != total) {
            total = page->count;
            // The count comes from the platform, so the reservation is capped at 1048576 slots;
            // larger listings still grow as needed.
            if (entries.empty()) entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(total, 1u << 20)));
        }
        received += page->data.size();
        // The offset advances by the items received, not by kListPageSize, so a short page leaves
        // no gap. A folder of 2500 items is read at offsets 0, 1150 and 2300.
        offset += page->data.size();
        if (page->data.empty()) break;
        // A platform that keeps sending the same items would page for ever.
        bool new_id = false;
        for (const auto& item : page->data) {
            // insert must stand left of the || so that it runs for every item; with the operands
            // swapped, ids after the first new one would not be recorded.
            new_id = seen.insert(item.fid).second || new_id;
            auto entry = api115_common::entry_from_file_list_info(item, api);
            if (!is_safe_path_component(entry->get_name())) {
                TV_WARN(kTarget, "115 get_subfiles skips an item whose name is not a file name: {}",
                        debug_quoted(item.fn));
                // An earlier page may have stored this id under a usable name; that older copy
                // must go too.
                entries.erase(item.fid);
                continue;
            }
            entries.insert_or_assign(item.fid, std::move(entry));
        }
        if (!new_id || received >= total) break;
    }
    EntryList list;
    list.reserve(entries.size());
    for (auto& [id, entry] : entries) list.push_back(std::move(entry));
    co_return list;
}

}  // namespace cloudapi::storages::api115_open
