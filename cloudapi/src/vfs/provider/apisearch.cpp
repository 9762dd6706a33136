/*
 * Lists a folder by running a search: the query is cut from the folder's name and passed to the
 * parent's storage, whose result or error is returned unchanged. The objects hold no fields, so
 * separate instances are interchangeable.
 */
#include "vfs/provider/apisearch.hpp"

namespace cloudapi::vfs::provider {

using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::fail;
using entry::Entry;

namespace {

constexpr const char* kSearchApiName = "SearchAPI";

}  // namespace

std::string SearchFolderAPI::debug_text() const { return "SearchFolderAPI"; }

std::unique_ptr<CloudProvider> SearchFolderAPI::clone_box() const {
    return std::make_unique<SearchFolderAPI>();
}

std::string SearchFolderAPI::api_name() const { return kSearchApiName; }
std::string SearchFolderAPI::api_user() const { return {}; }
std::string SearchFolderAPI::user_name() const { return {}; }
std::string SearchFolderAPI::root_id() const { return {}; }
std::uint8_t SearchFolderAPI::storage_kind() const { return 3; }
std::uint8_t SearchFolderAPI::hash_kind() const { return 3; }
bool SearchFolderAPI::skip_account_sync() const { return true; }
bool SearchFolderAPI::bypass_dir_cache() const { return true; }
bool SearchFolderAPI::is_search() const { return true; }

// Must agree with api_name and the empty api_user above.
bool SearchFolderAPI::is_same_api(std::string_view name, std::string_view user) const {
    return name == kSearchApiName && user.empty();
}

Task<VoidResult> SearchFolderAPI::delete_entry(const Entry&, bool) { co_return VoidResult{}; }

Task<VoidResult> SearchFolderAPI::delete_by_id(std::string, bool) { co_return VoidResult{}; }

Task<Result<EntryList>> SearchFolderAPI::get_subfiles(const Entry& folder) {
    const auto parent = folder.get_parent();
    if (!parent) co_return fail(ErrorKind::NotFound, "entry not found");
    // Copied into an owned string because search_query_of returns only a view into the name.
    std::string query(search_query_of(folder.get_name()));
    const auto storage = parent->get_api();
    // Awaited here so that parent, which search takes by reference, stays in this coroutine's
    // frame until the search ends.
    co_return co_await storage->search(*parent, std::move(query));
}

SharedProvider get_search_api() { return std::make_shared<SearchFolderAPI>(); }

std::string_view search_query_of(std::string_view folder_name) {
    // "[Search][Search]cat" gives "cat", "[Search]" alone gives an empty query, and an unprefixed
    // name comes back whole.
    while (folder_name.starts_with(kSearchFolderPrefix)) {
        folder_name.remove_prefix(kSearchFolderPrefix.size());
    }
    return folder_name;
}

}  // namespace cloudapi::vfs::provider
