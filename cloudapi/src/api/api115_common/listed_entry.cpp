/*
 * Filters listing items by the name as shown: the check runs on the result of shown_name, while
 * the log line quotes the raw name.
 */
#include "api/api115_common/listed_entry.hpp"

#include "logging.hpp"
#include "util/text_forms.hpp"
#include "util/vpath.hpp"

namespace cloudapi::api::cloud115 {

EntryPtr entry_from_listed_item(const FileListInfo& item, const CloudProvider& storage, std::string_view log_target) {
    if (!is_safe_path_component(shown_name(item.fn))) {
        TV_WARN(log_target, "115 skips an item whose name is not a file name: {}", debug_quoted(item.fn));
        return nullptr;
    }
    return entry_from_file_list_info(item, storage);
}

}  // namespace cloudapi::api::cloud115
