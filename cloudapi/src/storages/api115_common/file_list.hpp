// The listing records both 115 storages read (one file or folder of a
// listing page, one search hit and the search page) and the rule that turns
// a listing item into an entry of the listed folder's account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vfs/provider/api.hpp"
#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"
#include "kit/filetime.hpp"
#include "kit/strict_json.hpp"

namespace cloudapi::storages::api115_common {

using kit::FileTime;
using kit::OrderedJson;
using kit::Result;
using vfs::entry::EntryPtr;
using vfs::provider::CloudProvider;

struct FileListInfo {
    std::string fid;
    std::string pid;
    // "0" for a folder, anything else a file.
    std::string fc;
    // "1" marks an item whose reads fail.
    std::optional<std::string> ic;
    // The name as stored; the shown name ends before the first "**".
    std::string fn;
    // The pick code.
    std::string pc;
    FileTime upt = 0;
    FileTime uet = 0;
    FileTime uppt = 0;
    std::optional<std::string> sha1;
    std::optional<double> fs;
    std::optional<std::string> thumb;

    bool operator==(const FileListInfo&) const = default;
};

struct SearchResultItem {
    std::string file_id;
    std::string parent_id;
    std::string file_category;
    std::string pick_code;
    std::string file_name;
    FileTime user_ptime = 0;
    FileTime user_utime = 0;
    std::optional<std::string> file_size;
    std::optional<std::string> sha1;

    bool operator==(const SearchResultItem&) const = default;
};

struct SearchResultList {
    bool state = false;
    std::optional<std::string> message;
    std::uint64_t count = 0;
    std::vector<SearchResultItem> data;

    bool operator==(const SearchResultList&) const = default;
};

Result<FileListInfo> read_file_list_info(const OrderedJson& value);
// An array of FileListInfo; anything but an array fails.
Result<std::vector<FileListInfo>> deserialize_file_list_115(const OrderedJson& value);
Result<SearchResultItem> read_search_result_item(const OrderedJson& value);
Result<SearchResultList> read_search_result_list(const OrderedJson& value);

// "fn" up to (not including) its first "**", all of it when it has none.
std::string shown_name(const std::string& fn);

// The entry of one listing item, made for `storage`: name, folder when "fc"
// is exactly "0", size from "fs" (fraction dropped, 0 when absent, negative
// or NaN, the largest value from 2^64 on), the three times, the pick code as
// custom data, the whole "fn" as original name, the corrupted flag when "ic"
// is exactly "1", and with "sha1" its hash and then, with "thumb", the
// thumbnail address with "_100?s=" made "_1440?s=".
EntryPtr entry_from_file_list_info(const FileListInfo& item, const CloudProvider& storage);

}  // namespace cloudapi::storages::api115_common
