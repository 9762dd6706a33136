/*
 * Resolves a handle through fs.fh_table, asks the entry's storage to store the mode and only then
 * sets it on the entry, so the entry never takes on bits that the storage turned down.
 */
#include "vfs/fs/file_mode.hpp"

#include <string>

#include "vfs/data_folder_reach.hpp"
#include "vfs/provider/api.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::vfs::fs {

using kit::ErrorKind;
using kit::Task;
using kit::VoidResult;
using kit::fail;
using entry::EntryPtr;

Task<VoidResult> set_mode_by_fh(VirtualFileSystem& fs, std::uint64_t fh, std::uint32_t mode) {
    auto row = fs.fh_table.lookup(fh);
    if (!row) co_return fail(ErrorKind::NotFound, "fh " + std::to_string(fh) + " not found");
    const EntryPtr entry = row->entry;
    auto reach = refuse_data_folder_mode(*entry);
    if (!reach) co_return reach;
    const auto storage = entry->get_api();
    auto stored = co_await storage->set_file_mode(*entry, mode);
    if (!stored) {
        // Returns before set_disk_mode, so the mode the entry reports stays as it was.
        if (stored.error().kind() == ErrorKind::Unsupported) co_return VoidResult{};
        co_return stored;
    }
    entry->set_disk_mode(mode);
    co_return VoidResult{};
}

}  // namespace cloudapi::vfs::fs
