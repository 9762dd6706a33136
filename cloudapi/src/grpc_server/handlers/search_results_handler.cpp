/*
 * Runs a search by listing a folder made up for it. get_search_results validates path and query,
 * resolves the searched folder, lets search_folder find or make the search folder, and lists that
 * through get_subfiles like an ordinary folder. The listing is filtered by name unless the request
 * is fuzzy, then handed to a producer that feeds the reply stream. The file system's path index
 * and directory cache are the shared state: the search folder is entered in both and taken out of
 * both when its listing fails.
 */
#include "grpc_server/handlers/search_results_handler.hpp"

#include <string>
#include <utility>
#include <vector>

#include "vfs/provider/apisearch.hpp"
#include "cache/dir_cache/dir_cache.hpp"
#include "vfs/fs/process_log.hpp"
#include "vfs/fs_listing.hpp"
#include "grpc_server/handler_support.hpp"
#include "grpc_server/handlers/cloud_files_sender.hpp"
#include "kit/filetime.hpp"
#include "kit/text_forms.hpp"
#include "kit/vpath.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::grpc_server::handlers {

using kit::ErrorKind;
using kit::FileTime;
using kit::Task;
using kit::VPath;
using kit::VoidResult;
using kit::debug_quoted;
using kit::fail;
using kit::filetime_now;
using vfs::VirtualFileSystem;
using vfs::find_by_path_default;
using vfs::get_file_system;
using vfs::get_subfiles;
using vfs::entry::Entry;
using vfs::entry::EntryAttr;
using vfs::entry::EntryPtr;
using vfs::entry::FileType;
using vfs::entry::index_entry_path;
using vfs::entry::notify_provider_of_entry;
using vfs::fs::ProcessInfo;
using vfs::fs::log_operation_by_process;

namespace {

// Up to 10,000 results may wait for a slow client.
constexpr std::size_t kSearchQueue = 100;

// Only the bytes A to Z change, so the bytes of multi-byte UTF-8 characters stay as they are.
std::string ascii_lower(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

// The query becomes one folder name: a separator or NUL in it would put the
// search folder somewhere else than below the searched folder.
VoidResult check_query(std::string_view query) {
    // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
    // end before it and a NUL in the query would pass.
    if (query.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
        return fail(ErrorKind::InvalidInput, "invalid search text: " + debug_quoted(query));
    }
    return {};
}

// The search folder below `folder`: found when its folder's listing still
// holds it, otherwise made, registered under its path and put into that
// listing in memory only.
Task<EntryPtr> search_folder(VirtualFileSystem& fs, const EntryPtr& folder,
                                     const std::string& folder_path, const std::string& query) {
    // With folder "/Docs" and query "cat" the path is "/Docs/[Search]cat", so repeating a query
    // under the same folder leads to the same search folder.
    const std::string name = std::string(vfs::provider::kSearchFolderPrefix) + query;
    const std::string path = join_paths(folder_path, name);
    // A lookup that fails for whatever reason leads on to making the folder.
    if (auto found = co_await find_by_path_default(fs, path)) co_return std::move(*found);
    const FileTime now = filetime_now();
    auto entry = std::make_shared<Entry>(Entry::make(
        EntryAttr::make(folder_path + query, name, FileType::Directory, now, now, now),
        *vfs::provider::get_search_api()));
    entry->set_parent(*folder);
    (void)notify_provider_of_entry(*folder, entry);
    // The index and the folder's listing must both learn of the entry; forget_search_folder undoes
    // exactly these two steps.
    index_entry_path(fs.entries_by_path, path, entry);
    co_await fs.dir_cache.add_item(VPath(folder_path), entry, true);
    co_return entry;
}

// A search that could not list its results leaves no folder behind: its
// folder's listing and the path index forget it.
Task<void> forget_search_folder(VirtualFileSystem& fs, const EntryPtr& searching) {
    const VPath path(searching->get_path());
    fs.entries_by_path.remove_below(path);
    co_await fs.dir_cache.remove_item(path.parent(), searching->get_name(), true, true);
}

}  // namespace

// For example "port" matches "Report.txt" and "REPORT.txt", while "änd" does not match "Änderung",
// because both sides are lowered for ASCII only.
bool name_matches_query(std::string_view name, std::string_view query) {
    return ascii_lower(name).find(ascii_lower(query)) != std::string::npos;
}

Task<StreamCallResult> get_search_results(CallRequest call) {
    const auto& request = request_of<tavrin::SearchRequest>(call);
    auto& fs = *get_file_system();
    const ProcessInfo process = grpc_client_process();
    // Logged ahead of the checks, so a refused search appears in the log too.
    log_operation_by_process(fs, "search_in", process, {request.path()}, std::nullopt, false);
    if (auto checked = check_request_path(request.path()); !checked) {
        co_return failed(std::move(checked.error()));
    }
    if (auto checked = check_query(request.search_for()); !checked) {
        co_return failed(std::move(checked.error()));
    }
    auto folder = co_await find_by_path_default(fs, request.path());
    if (!folder) co_return failed(std::move(folder.error()));
    const EntryPtr searching =
        co_await search_folder(fs, *folder, request.path(), request.search_for());
    auto results = co_await get_subfiles(fs, std::nullopt, searching->get_path(),
                                         request.force_refresh(), true, true);
    // Without this clean-up the next search for the same text would find the folder of the failed
    // one instead of making a new one.
    if (!results) {
        co_await forget_search_folder(fs, searching);
        co_return failed(std::move(results.error()));
    }

    std::vector<EntryPtr> kept;
    for (auto& entry : *results) {
        if (request.fuzzy_match() || name_matches_query(entry->get_name(), request.search_for())) {
            kept.push_back(std::move(entry));
        }
    }
    // The producer takes the results and the sending end by move, so it needs nothing from this
    // coroutine's frame, which ends once the reply is returned.
    auto [sender, reply] = make_reply_stream(kSearchQueue);
    co_await start_producer(
        send_cloud_files(std::move(kept), std::move(sender), "get_search_result"));
    co_return std::move(reply);
}

}  // namespace cloudapi::grpc_server::handlers
