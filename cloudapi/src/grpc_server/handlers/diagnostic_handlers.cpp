/*
 * Answers diagnostic queries about open handles, cached folders, entries still in use and indexed
 * paths. The handlers that visit a shared table follow one pattern: they copy what they need into
 * local rows, let the visit end, and only then build the reply. Nothing in the tables is changed.
 * Paths pass through utf8_lossy on the way out, because protobuf string fields must hold valid
 * UTF-8.
 */
#include "grpc_server/handlers/diagnostic_handlers.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/empty.pb.h>

#include "storages/apilocalfile.hpp"
#include "cache/dir_cache/dir_cache.hpp"
#include "vfs/fh_table.hpp"
#include "cache/file_properties.hpp"
#include "vfs/fs/process_info.hpp"
#include "vfs/fs/process_log.hpp"
#include "grpc_server/handler_support.hpp"
#include "grpc_server/timestamp.hpp"
#include "vfs/path_index.hpp"
#include "tavrin.pb.h"
#include "kit/utf8.hpp"
#include "kit/vpath.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::grpc_server::handlers {

using cache::FileProperties;
using cache::file_properties;
using cache::dir_cache::CachedItem;
using cache::dir_cache::DirCache;
using cache::dir_cache::dir_cache;
using kit::FileTime;
using kit::Task;
using kit::VPath;
using kit::utf8_lossy;
using vfs::OpenFile;
using vfs::debug_text;
using vfs::fh_table;
using vfs::get_file_system;
using vfs::path_index;
using vfs::entry::EntryPtr;
using vfs::entry::debug_text;
using vfs::fs::debug_text;
using vfs::fs::get_process_name;
using vfs::provider::debug_text;

namespace {

std::uint64_t local_open_handle_count() {
    const auto provider = storages::get_local_fs_api();
    // The cast gives null when the provider is missing or is not a LocalFsAPI, and the count is
    // then 0.
    const auto* local = dynamic_cast<const storages::LocalFsAPI*>(provider.get());
    return local != nullptr ? local->open_handle_count() : 0;
}

Task<CallResult> get_open_file_table(CallRequest request) {
    const bool include_dir = request_of<tavrin::GetOpenFileTableRequest>(request).include_dir();
    // Rows are copied out first: naming a process reads /proc and takes the
    // file system's process-name lock, neither of which belongs under a
    // shard lock of the handle table.
    std::vector<std::pair<std::uint64_t, OpenFile>> rows;
    fh_table().for_each([&](std::uint64_t fh, const OpenFile& row) {
        // Handles on folders are listed only when the client asks for them.
        if (include_dir || row.entry->is_file()) {
            rows.emplace_back(fh, row);
        }
    });
    auto fs = get_file_system();
    tavrin::OpenFileTableResult result;
    auto& table = *result.mutable_open_files();
    // The handle number is the map key. Each row kept its entry when it was copied, so the path
    // can still be read even if the handle has been closed since.
    for (const auto& [fh, row] : rows) {
        table[fh] = utf8_lossy("process: " + debug_text(row.process) +
                               " process:" + get_process_name(*fs, row.process) +
                               " path:" + row.entry->get_path());
    }
    // This is the local file system provider's own count of open handles, not the number of rows
    // above, so the two can differ.
    result.set_total_count(local_open_handle_count());
    co_return reply_with(std::move(result));
}

// One cached folder as copied out during the visit; referenced is the number of its children that
// something besides the listing still holds.
struct CachedFolderRow {
    std::string path;
    FileTime insert_time = 0;
    std::uint64_t referenced = 0;
};

Task<CallResult> get_dir_cache_table(CallRequest) {
    std::vector<CachedFolderRow> rows;
    dir_cache().for_each_item([&](const std::string& path, const CachedItem& item) {
        CachedFolderRow row{path, item.insert_time, 0};
        // Children are taken by reference, since a copied pointer would count as a holder. A
        // listing of five children with two in use elsewhere gives a count of 2.
        for (const auto& child : item.children) {
            if (DirCache::is_referenced(child)) {
                ++row.referenced;
            }
        }
        rows.push_back(std::move(row));
    });
    const FileProperties& properties = file_properties();
    tavrin::DirCacheTableResult result;
    auto& table = *result.mutable_dir_cache_table();
    for (const auto& row : rows) {
        tavrin::DirCacheTableItem item;
        *item.mutable_cache_time() = timestamp_from_filetime(row.insert_time);
        // The lifetime is worked out from the folder's path after the visit, through the file
        // properties, and is not stored in the cached item.
        item.set_dir_cache_time_to_live_secs(
            properties.get_effective_dir_cache_time_secs(VPath(row.path)));
        item.set_referenced_count(row.referenced);
        table[utf8_lossy(row.path)] = std::move(item);
    }
    co_return reply_with(std::move(result));
}

Task<CallResult> get_referenced_entry_paths(CallRequest request) {
    // Going through VPath makes the client's path comparable with the cache's keys, which are
    // matched as plain strings.
    const std::string key = VPath(request_of<tavrin::FileRequest>(request).path()).str();
    // Only children held by something besides the listing are taken: a copy
    // of every child would itself count as a holder.
    std::vector<EntryPtr> held;
    dir_cache().for_each_item([&](const std::string& path, const CachedItem& item) {
        // The return skips this folder only; the visit still goes on to the others. If the folder
        // is not cached, the reply is an empty list.
        if (path != key) {
            return;
        }
        for (const auto& child : item.children) {
            if (DirCache::is_referenced(child)) {
                held.push_back(child);
            }
        }
    });
    tavrin::StringList result;
    for (const auto& entry : held) {
        result.add_values(utf8_lossy(entry->get_path()));
    }
    co_return reply_with(std::move(result));
}

Task<CallResult> get_temp_file_table(CallRequest) {
    // The count and the list come from the same copy of the paths, so they agree with each other.
    const std::vector<VPath> paths = path_index().paths();
    tavrin::TempFileTableResult result;
    result.set_count(paths.size());
    for (const auto& path : paths) {
        result.add_paths(utf8_lossy(path.str()));
    }
    co_return reply_with(std::move(result));
}

}  // namespace

void register_diagnostic_handlers(Service& service) {
    service.add_unary("GetOpenFileTable", get_open_file_table);
    service.add_unary("GetDirCacheTable", get_dir_cache_table);
    service.add_unary("GetReferencedEntryPaths", get_referenced_entry_paths);
    service.add_unary("GetTempFileTable", get_temp_file_table);
}

}  // namespace cloudapi::grpc_server::handlers
