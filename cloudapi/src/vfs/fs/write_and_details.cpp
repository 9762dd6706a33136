/*
 * Writes data through an open handle and answers two questions about a path, its detail properties
 * and its storage's space figures. A write finds its entry in the handle table and marks that
 * entry with the outcome. Both queries try a cache on the file system object first, then resolve
 * the path, ask the storage and keep the answer. They differ on an expired answer: details are
 * fetched anew before replying, while space figures are returned old and renewed in the
 * background.
 */
#include "vfs/fs/write_and_details.hpp"

#include <utility>

#include "vfs/provider/cloud_api_registry.hpp"
#include "vfs/entry/write.hpp"
#include "vfs/fs/process_log.hpp"
#include "vfs/fs_listing.hpp"
#include "kit/vpath.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::vfs::fs {

using kit::Result;
using kit::Task;
using kit::VPath;
using entry::Entry;
using entry::EntryPtr;
using entry::entry_write;
using entry::mark_modified;
using entry::mark_write_failed;
using provider::lookup_cloud_api_record;

namespace {

// Runs on after get_diskspace has replied, so it holds shared pointers and its own path instead of
// references. A failed query leaves the old cached figures in place.
Task<void> refresh_space_info(std::shared_ptr<VirtualFileSystem> fs, EntryPtr entry,
                              std::string path) {
    const auto storage = entry->get_api();
    auto space = co_await storage->get_space_info(*entry);
    if (space) {
        fs->space_info_cache.insert(std::move(path),
                                    std::make_shared<const provider::SpaceInfo>(*space));
    }
}

}  // namespace

Task<Result<std::uint64_t>> write_by_fh(VirtualFileSystem& fs, std::uint64_t fh,
                                        std::span<const std::uint8_t> data,
                                        std::uint64_t position) {
    auto row = fs.fh_table.find(fh);
    if (!row) co_return std::unexpected(row.error());
    const Entry& entry = *row->entry;
    // With a file of 100 bytes, kWriteAtEnd gives offset 100, while position 40 stays 40.
    const std::uint64_t offset = position == kWriteAtEnd ? entry.get_size() : position;
    auto written = co_await entry_write(entry, fh, data, offset);
    if (!written) {
        // The failure is kept on the entry as well as returned, and mark_modified is not reached.
        mark_write_failed(entry, written.error());
        co_return written;
    }
    mark_modified(entry);
    co_return written;
}

Task<Result<std::shared_ptr<const provider::FileDetailProperties>>> find_entry_for_request(
    VirtualFileSystem& fs, std::string path) {
    if (auto cached = fs.detail_properties_cache.get(path); cached && !cached->expired) {
        co_return cached->value;
    }
    auto found = co_await find_by_path_default(fs, path);
    if (!found) co_return std::unexpected(found.error());
    const EntryPtr entry = std::move(*found);
    const std::string root =
        lookup_cloud_api_record(entry->api_name(), entry->api_user()).value_or("");
    const auto storage = entry->get_api();
    auto props = co_await storage->get_file_detail_properties(*entry);
    if (!props) co_return std::unexpected(props.error());
    provider::FileDetailProperties record = std::move(*props);
    // A view into record.path, so that string must stay unchanged until the joined path has been
    // built. With root "/drive", the storage's "/docs/a.txt" is cut to "docs/a.txt" and becomes
    // "/drive/docs/a.txt".
    std::string_view relative = record.path;
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    record.path = VPath(root).join(relative).str();
    auto shared = std::make_shared<const provider::FileDetailProperties>(std::move(record));
    fs.detail_properties_cache.insert(path, shared);
    co_return shared;
}

Task<Result<provider::SpaceInfo>> get_diskspace(VirtualFileSystem& fs, ProcessInfo process,
                                           std::string path) {
    // Logged before the cache is tried, so calls answered from it are logged too.
    log_operation_by_process(fs, "get_diskspace", process, {path}, std::nullopt, true);
    // An answer once given stays the answer, also for a path gone since:
    // an old one only starts a refresh when the path is still there.
    if (auto cached = fs.space_info_cache.get(path)) {
        if (cached->expired) {
            if (auto found = co_await find_by_path_default(fs, path)) {
                // The refresh gets the owning pointer from get_file_system(), because the
                // reference fs could not keep the object alive for it.
                fs.start_space_refresh(refresh_space_info(get_file_system(), *found, path));
            }
        }
        co_return *cached->value;
    }
    auto found = co_await find_by_path_default(fs, path);
    if (!found) co_return std::unexpected(found.error());
    const auto storage = (*found)->get_api();
    auto space = co_await storage->get_space_info(**found);
    // A failure is returned without being cached, so the next call asks the storage again.
    if (!space) co_return space;
    fs.space_info_cache.insert(path, std::make_shared<const provider::SpaceInfo>(*space));
    co_return space;
}

}  // namespace cloudapi::vfs::fs
