// The storage of search folders. A search folder is named "[Search]"
// followed by a query and sits below the searched folder; listing it runs
// the query through the `search` of the searched folder's storage. The
// storage keeps no state; search folders and their results live in memory
// only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vfs/provider/api.hpp"

namespace cloudapi::vfs::provider {

using kit::Result;
using kit::Task;
using kit::VoidResult;
using entry::Entry;

inline constexpr std::string_view kSearchFolderPrefix = "[Search]";

class SearchFolderAPI final : public CloudProvider {
public:
    std::string debug_text() const override;
    std::unique_ptr<CloudProvider> clone_box() const override;
    std::string api_name() const override;
    std::string api_user() const override;
    std::string user_name() const override;
    std::string root_id() const override;
    std::uint8_t storage_kind() const override;
    std::uint8_t hash_kind() const override;
    bool skip_account_sync() const override;
    bool bypass_dir_cache() const override;
    bool is_search() const override;
    bool is_same_api(std::string_view name, std::string_view user) const override;

    // Succeeds and touches no account.
    Task<VoidResult> delete_entry(const Entry& entry, bool permanently) override;
    Task<VoidResult> delete_by_id(std::string id, bool permanently) override;
    // The searched folder's storage's `search` of the parent with the query.
    Task<Result<EntryList>> get_subfiles(const Entry& folder) override;
};

// A new shared handle on a search-folder storage.
SharedProvider get_search_api();

// The query of a search folder's name: every leading "[Search]" removed.
std::string_view search_query_of(std::string_view folder_name);

}  // namespace cloudapi::vfs::provider
