// Folder creation, trash and delete, rename and move. Ids go into the JSON
// bodies as numbers; an id that is no file number fails before anything is
// sent. Trash, delete and move go in batches of 100 ids, one request after
// the other, and stop at the first failure (earlier batches stay done).
#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "storages/api123/cloud123_api.hpp"
#include "storages/api123/ids.hpp"
#include "storages/api123/records.hpp"
#include "storages/api123/request.hpp"

namespace cloudapi::storages::api123 {

using http_client::FormFields;
using http_client::HttpMethod;
using kit::FileTime;
using kit::OrderedJson;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using vfs::provider::plain_change_only;
using kit::dump_compact_json;
using kit::fail;
using kit::filetime_now;
using vfs::entry::Entry;
using vfs::entry::EntryAttr;
using vfs::entry::EntryPtr;
using vfs::entry::FileType;

namespace {

// A list of 250 ids goes out as batches of 100, 100 and 50.
constexpr std::size_t kBatchSize = 100;

// The numbers keep the order and the duplicates of the ids. The first bad id fails the whole list,
// and because callers convert everything before their first batch, a bad id at the end also stops
// the batches before it.
Result<std::vector<std::uint64_t>> numbers_of(const std::vector<std::string>& ids) {
    std::vector<std::uint64_t> numbers;
    numbers.reserve(ids.size());
    for (const auto& id : ids) {
        auto number = parse_123_id(id);
        if (!number) return fail(std::move(number.error()));
        numbers.push_back(*number);
    }
    return numbers;
}

std::vector<std::string> ids_of(const std::vector<Entry>& entries) {
    std::vector<std::string> ids;
    ids.reserve(entries.size());
    for (const auto& entry : entries) ids.push_back(entry.get_id());
    return ids;
}

// Ids are added as unsigned numbers, so 7 and 12 become [7,12] and not an array of texts.
OrderedJson id_array(std::span<const std::uint64_t> batch) {
    OrderedJson array = OrderedJson::array();
    for (const std::uint64_t id : batch) array.push_back(id);
    return array;
}

// The body and the path are taken by reference, so they must stay alive until this task has
// finished. The callers here await it at once with a body of their own frame. A body that cannot
// be encoded fails before any request.
Task<VoidResult> post_json(const Cloud123API& api, std::string_view path, const OrderedJson& body) {
    auto encoded = dump_compact_json(body);
    if (!encoded) co_return fail(std::move(encoded.error()));
    std::string url = api.api_url(path);
    std::optional<std::string> payload(std::move(*encoded));
    co_return co_await request_123_void(api, HttpMethod::Post, std::move(url), std::move(payload));
}

// Works batch by batch, and in the permanent case each batch is trashed and then deleted before
// the next one starts: 250 ids need six requests. If a delete fails, its batch has already been
// trashed, and the later batches are untouched. An empty list succeeds without a request.
Task<VoidResult> delete_123(const Cloud123API& api, std::vector<std::string> ids, bool permanently) {
    auto numbers = numbers_of(ids);
    if (!numbers) co_return fail(std::move(numbers.error()));
    for (std::size_t start = 0; start < numbers->size(); start += kBatchSize) {
        // The last batch may be short, and subspan must not reach past the end: with 250 numbers
        // and start 200 the count is min(100, 50) = 50.
        const std::size_t count = std::min(kBatchSize, numbers->size() - start);
        OrderedJson body = OrderedJson::object();
        body["fileIDs"] = id_array(std::span(*numbers).subspan(start, count));
        auto trashed = co_await post_json(api, "/api/v1/file/trash", body);
        if (!trashed) co_return trashed;
        // The delete reuses the body of the trash request, so both steps name exactly the same
        // ids.
        if (permanently) {
            auto deleted = co_await post_json(api, "/api/v1/file/delete", body);
            if (!deleted) co_return deleted;
        }
    }
    co_return VoidResult{};
}

// The ids and the destination are all parsed before the first batch, so a bad destination cannot
// leave some of the files moved. Each batch names the same destination, and an empty list succeeds
// without a request once the destination has been parsed.
Task<VoidResult> move_123(const Cloud123API& api, std::vector<std::string> ids, std::string to_id) {
    auto numbers = numbers_of(ids);
    if (!numbers) co_return fail(std::move(numbers.error()));
    auto destination = parse_123_id(to_id);
    if (!destination) co_return fail(std::move(destination.error()));
    for (std::size_t start = 0; start < numbers->size(); start += kBatchSize) {
        const std::size_t count = std::min(kBatchSize, numbers->size() - start);
        OrderedJson body = OrderedJson::object();
        body["fileIDs"] = id_array(std::span(*numbers).subspan(start, count));
        body["toParentFileID"] = *destination;
        auto moved = co_await post_json(api, "/api/v1/file/move", body);
        if (!moved) co_return moved;
    }
    co_return VoidResult{};
}

}  // namespace

// The returned entry is put together here from the id in the reply and the requested name; the
// folder is not read back from the service.
Task<Result<EntryPtr>> Cloud123API::create_folder(const Entry& parent, std::string name) {
    auto parent_id = parse_123_id(parent.get_id());
    if (!parent_id) co_return fail(std::move(parent_id.error()));
    OrderedJson body = OrderedJson::object();
    body["parentID"] = *parent_id;
    // The name is copied and not moved, because the new entry below still needs it.
    body["name"] = name;
    auto encoded = dump_compact_json(body);
    if (!encoded) co_return fail(std::move(encoded.error()));
    std::string url = api_url("/upload/v1/file/mkdir");
    std::optional<std::string> payload(std::move(*encoded));
    auto reply = co_await request_123(*this, HttpMethod::Post, std::move(url), FormFields{}, std::move(payload),
                                      &read_123_created_dir_id);
    if (!reply) co_return fail(std::move(reply.error()));
    // The folder may exist by now, but without its id no entry can be made for it.
    if (!reply->has_value()) co_return fail(no_data_error("create folder"));
    // These times come from the local clock, not from the service, so a later listing can show
    // slightly different ones for the same folder.
    const FileTime created = filetime_now();
    const FileTime accessed = filetime_now();
    const FileTime written = filetime_now();
    EntryAttr attr = EntryAttr::make(std::to_string(**reply), std::move(name), FileType::Directory, created,
                                     accessed, written);
    co_return std::make_shared<Entry>(Entry::make(std::move(attr), *this));
}

// A single entry takes the batch path as a list of one id, so it is trashed first and then, if
// permanent, deleted, just like many.
Task<VoidResult> Cloud123API::delete_entry(const Entry& entry, bool permanently) {
    std::vector<std::string> ids{entry.get_id()};
    co_return co_await delete_123(*this, std::move(ids), permanently);
}

Task<VoidResult> Cloud123API::delete_entries(std::vector<Entry> entries, bool permanently) {
    std::vector<std::string> ids = ids_of(entries);
    co_return co_await delete_123(*this, std::move(ids), permanently);
}

// The id comes straight from the caller and gets the same number check in delete_123 as the id of
// an entry.
Task<VoidResult> Cloud123API::delete_by_id(std::string id, bool permanently) {
    std::vector<std::string> ids{std::move(id)};
    co_return co_await delete_123(*this, std::move(ids), permanently);
}

// The plain_change_only guard comes before the id is parsed or anything is sent, and its refusal
// is returned as it stands. The request itself carries just the id and the new name, so the
// NameTaken choice has no effect after the guard.
Task<VoidResult> Cloud123API::rename_entry(const Entry& entry, std::string new_name,
                                           NameTaken taken) {
    if (auto plain = plain_change_only(entry, taken); !plain) co_return plain;
    auto id = parse_123_id(entry.get_id());
    if (!id) co_return fail(std::move(id.error()));
    OrderedJson body = OrderedJson::object();
    body["fileID"] = *id;
    body["fileName"] = std::move(new_name);
    auto encoded = dump_compact_json(body);
    if (!encoded) co_return fail(std::move(encoded.error()));
    std::string url = api_url("/api/v1/file/name");
    std::optional<std::string> payload(std::move(*encoded));
    co_return co_await request_123_void(*this, HttpMethod::Put, std::move(url), std::move(payload));
}

// The new name goes to the guard and no further: the move request carries the ids and the
// destination but no name. The guard must therefore stay ahead of move_123, since nothing later
// looks at the name or at the NameTaken choice.
Task<VoidResult> Cloud123API::move_entry(const Entry& entry, const Entry& to_folder,
                                         std::string new_name, NameTaken taken) {
    if (auto plain = plain_change_only(entry, taken, &new_name); !plain) co_return plain;
    std::vector<std::string> ids{entry.get_id()};
    std::string to_id = to_folder.get_id();
    co_return co_await move_123(*this, std::move(ids), std::move(to_id));
}

// Unlike move_entry this takes no name and no NameTaken choice and runs no guard. On failure the
// batches before the failing one have already been moved.
Task<VoidResult> Cloud123API::move_entries(std::vector<Entry> entries, const Entry& to_folder) {
    std::vector<std::string> ids = ids_of(entries);
    std::string to_id = to_folder.get_id();
    co_return co_await move_123(*this, std::move(ids), std::move(to_id));
}

}  // namespace cloudapi::storages::api123
