/*
 * Reads folder listings and search pages from JSON into plain records and turns a listing record
 * into an entry for the file tree. The readers share one pattern: open the record with its member
 * names, then fill the struct member by member, with the list readers applying the item readers
 * through read_array_of. entry_from_file_list_info is a separate step that takes an already read
 * item and does no parsing of JSON.
 */
#include "storages/api115_common/file_list.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "storages/api115_common/lenient_fields.hpp"
#include "storages/api115_common/record_reader.hpp"

namespace cloudapi::storages::api115_common {

using kit::OrderedJson;
using kit::Result;
using kit::fail;
using vfs::entry::Entry;
using vfs::entry::EntryAttr;
using vfs::entry::EntryPtr;
using vfs::entry::FileType;
using vfs::entry::FlagCell;
using vfs::entry::HashKind;
using vfs::entry::TextCell;
using vfs::provider::CloudProvider;

namespace {

// The range is checked before the cast because converting a NaN, a negative below -1 or a too
// large double to an unsigned integer is undefined. A size of 1536.7 gives 1536.
std::uint64_t size_from(std::optional<double> fs) {
    if (!fs || std::isnan(*fs) || *fs <= 0.0) return 0;
    // 2^64 and beyond give the largest value.
    if (*fs >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(*fs);
}

// The search resumes behind the inserted text, so a replacement that contains "from" is not
// replaced again. "from" must not be empty, or the search would match at every position without
// end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

}  // namespace

Result<FileListInfo> read_file_list_info(const OrderedJson& value) {
    auto record = RecordReader::open(
        value, {"fid", "pid", "fc", "ic", "fn", "pc", "upt", "uet", "uppt", "sha1", "fs", "thumb"}, "FileListInfo");
    if (!record) return fail(std::move(record.error()));
    FileListInfo item;
    TV_READ_MEMBER(item.fid, record->required<std::string>("fid"));
    TV_READ_MEMBER(item.pid, record->required<std::string>("pid"));
    TV_READ_MEMBER(item.fc, record->required<std::string>("fc"));
    TV_READ_MEMBER(item.ic, record->optional<std::string>("ic"));
    TV_READ_MEMBER(item.fn, record->required<std::string>("fn"));
    TV_READ_MEMBER(item.pc, record->required<std::string>("pc"));
    // The three times are required here, and each goes through the same timestamp reader.
    TV_READ_MEMBER(item.upt, record->required_with("upt", deserialize_timestamp_seconds));
    TV_READ_MEMBER(item.uet, record->required_with("uet", deserialize_timestamp_seconds));
    TV_READ_MEMBER(item.uppt, record->required_with("uppt", deserialize_timestamp_seconds));
    TV_READ_MEMBER(item.sha1, record->optional<std::string>("sha1"));
    TV_READ_MEMBER(item.fs, record->optional<double>("fs"));
    TV_READ_MEMBER(item.thumb, record->optional<std::string>("thumb"));
    return item;
}

Result<std::vector<FileListInfo>> deserialize_file_list_115(const OrderedJson& value) {
    return read_array_of(value, "data", read_file_list_info);
}

Result<SearchResultItem> read_search_result_item(const OrderedJson& value) {
    auto record = RecordReader::open(value,
                                     {"file_id", "parent_id", "file_category", "pick_code", "file_name",
                                      "user_ptime", "user_utime", "file_size", "sha1"},
                                     "SearchResultItem");
    if (!record) return fail(std::move(record.error()));
    SearchResultItem item;
    TV_READ_MEMBER(item.file_id, record->required<std::string>("file_id"));
    TV_READ_MEMBER(item.parent_id, record->required<std::string>("parent_id"));
    TV_READ_MEMBER(item.file_category, record->required<std::string>("file_category"));
    TV_READ_MEMBER(item.pick_code, record->required<std::string>("pick_code"));
    TV_READ_MEMBER(item.file_name, record->required<std::string>("file_name"));
    // Search hits use the text variant of the timestamp reader, not the one listing items use, so
    // the two are not interchangeable.
    TV_READ_MEMBER(item.user_ptime, record->required_with("user_ptime", deserialize_timestamp_seconds_text));
    TV_READ_MEMBER(item.user_utime, record->required_with("user_utime", deserialize_timestamp_seconds_text));
    // The size stays as the text received; no number is made of it here, unlike "fs" of a listing
    // item.
    TV_READ_MEMBER(item.file_size, record->optional<std::string>("file_size"));
    TV_READ_MEMBER(item.sha1, record->optional<std::string>("sha1"));
    return item;
}

Result<SearchResultList> read_search_result_list(const OrderedJson& value) {
    auto record = RecordReader::open(value, {"state", "message", "count", "data"}, "SearchResultList");
    if (!record) return fail(std::move(record.error()));
    SearchResultList list;
    TV_READ_MEMBER(list.state, record->required<bool>("state"));
    TV_READ_MEMBER(list.message, record->optional<std::string>("message"));
    TV_READ_MEMBER(list.count, record->required<std::uint64_t>("count"));
    // "data" is required even when "state" is false, so a page without it does not read and its
    // "message" is not returned.
    TV_READ_MEMBER(list.data, record->required_with("data", [](const OrderedJson& data) {
        return read_array_of(data, "data", read_search_result_item);
    }));
    return list;
}

std::string shown_name(const std::string& fn) {
    // "a.txt**x" is shown as "a.txt"; a name that starts with "**" is shown as an empty text.
    const auto marker = fn.find("**");
    return marker == std::string::npos ? fn : fn.substr(0, marker);
}

EntryPtr entry_from_file_list_info(const FileListInfo& item, const CloudProvider& storage) {
    // The three times share one type, so swapping them would compile unnoticed; the order passed
    // is uppt, uet, upt.
    EntryAttr attr = EntryAttr::make(item.fid, shown_name(item.fn),
                                     item.fc == "0" ? FileType::Directory : FileType::RegularFile, item.uppt,
                                     item.uet, item.upt);
    // Set before the attributes are moved into the entry on the next line.
    attr.size = size_from(item.fs);
    auto entry = std::make_shared<Entry>(Entry::make(std::move(attr), storage));
    if (item.ic && *item.ic == "1") entry->set_shared_flag(FlagCell::Corrupted, true);
    entry->set_optional_text(TextCell::CustomData, item.pc);
    // Keeps the full stored name, including what shown_name cuts off from the first "**" on.
    entry->set_original_name(item.fn);
    if (item.sha1) {
        entry->set_hash(HashKind::Sha1, *item.sha1);
        // Nested under the hash on purpose of the rule: an item with a thumbnail but no "sha1"
        // gets no thumbnail address.
        if (item.thumb) {
            std::string thumb = *item.thumb;
            // Works on a copy, as the item is const. An address ending in "_100?s=ab" becomes
            // "_1440?s=ab"; one without that part is stored unchanged.
            replace_all(thumb, "_100?s=", "_1440?s=");
            entry->set_optional_text(TextCell::ThumbnailUrl, thumb);
        }
    }
    return entry;
}

}  // namespace cloudapi::storages::api115_common
