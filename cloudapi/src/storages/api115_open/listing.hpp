// Folder listings and searches of a 115 open-platform account, page by page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "storages/api115_open/cloud115_open_api.hpp"
#include "storages/api115_open/open_records.hpp"
#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::storages::api115_open {

using kit::Result;
using kit::Task;
using vfs::entry::Entry;
using vfs::provider::EntryList;

inline constexpr std::uint64_t kListPageSize = 1150;

// One page: GET "/open/ufile/files" (cid, offset, limit, cur=1, show_dir=1)
// or, with a search text (even an empty one), "/open/ufile/search" (cid,
// offset, limit, search_value), whose hits come back as listing items
// without "cid".
Task<Result<FileList>> list_files_115open(const Cloud115OpenAPI& api, std::string cid,
                                          std::optional<std::string> search_value, std::uint64_t offset,
                                          std::uint64_t limit);

// A search hit as a listing item: uppt is user_utime, fs the size text read
// as a number (0 when it is none), no ic and no thumb.
api115_common::FileListInfo file_list_info_from_search(const api115_common::SearchResultItem& hit);

// The whole folder (or search) as entries, one per id, in no set order.
Task<Result<EntryList>> get_subfiles_115open(const Cloud115OpenAPI& api, const Entry& folder,
                                             std::optional<std::string> search_value);

}  // namespace cloudapi::storages::api115_open
