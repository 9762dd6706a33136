// Entries made from listing items that come from outside: a name that is
// not one safe path component never becomes an entry.
#pragma once

#include <string_view>

#include "api/api115_common/file_list.hpp"

namespace cloudapi::api::cloud115 {

// entry_from_file_list_info, or nullptr when the shown name is empty (as
// "**x" gives), ".", "..", or holds "/", "\" or NUL; that item is logged at
// WARN under `log_target` and skipped.
EntryPtr entry_from_listed_item(const FileListInfo& item, const CloudProvider& storage, std::string_view log_target);

}  // namespace cloudapi::api::cloud115
