/*
 * Looks up the handle's entry, hands the given times to its storage and, once they are stored,
 * sets the same ones on the entry, so the entry never takes on a time the storage refused.
 */
#include "vfs/fs/file_times.hpp"

#include <string>

#include "vfs/provider/api.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::vfs::fs {

using kit::ErrorKind;
using kit::FileTime;
using kit::Task;
using kit::VoidResult;
using kit::fail;
using entry::EntryPtr;

Task<VoidResult> set_times_by_fh(VirtualFileSystem& fs, std::uint64_t fh,
                                 std::optional<FileTime> access_time,
                                 std::optional<FileTime> write_time) {
    // With neither time given there is nothing to store, so this succeeds before the look-up, even
    // for an unknown handle.
    if (!access_time && !write_time) co_return VoidResult{};
    auto row = fs.fh_table.lookup(fh);
    if (!row) co_return fail(ErrorKind::NotFound, "fh " + std::to_string(fh) + " not found");
    const EntryPtr entry = row->entry;
    const auto storage = entry->get_api();
    auto stored = co_await storage->set_file_times(*entry, access_time, write_time);
    if (!stored) {
        if (stored.error().kind() == ErrorKind::Unsupported) co_return VoidResult{};
        co_return stored;
    }
    entry->set_times(access_time, write_time);
    co_return VoidResult{};
}

}  // namespace cloudapi::vfs::fs
