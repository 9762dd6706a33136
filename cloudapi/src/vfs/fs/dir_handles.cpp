/*
 * Gives folders handles in the same table that open files use, and lists a folder through its
 * handle. Opening resolves the path and stores the entry with its process; reading takes both back
 * from the row, and closing only drops the row. The one-off listing chains the three, with a guard
 * object covering the wait in the middle.
 */
#include "vfs/fs/dir_handles.hpp"

#include <utility>

#include "vfs/fs/file_handles.hpp"
#include "vfs/fs_listing.hpp"
#include "kit/text_forms.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::vfs::fs {

using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::debug_quoted;
using kit::fail;
using entry::EntryPtr;

Task<Result<std::uint64_t>> open_dir(VirtualFileSystem& fs, ProcessInfo process, std::string path) {
    auto found = co_await find_by_path_default(fs, path);
    if (!found) co_return std::unexpected(found.error());
    if (!(*found)->is_dir()) {
        co_return fail(ErrorKind::NotADirectory,
                       "can't open a file as directory: " + debug_quoted(path));
    }
    const std::uint64_t fh = fs.next_fh();
    insert_into_fh_table(fs, fh, std::move(process), std::move(*found));
    co_return fh;
}

Task<Result<std::vector<EntryPtr>>> read_dir_by_fh(VirtualFileSystem& fs, std::uint64_t fh,
                                                   bool force_refresh, bool check_expires,
                                                   bool notify) {
    auto row = fs.fh_table.lookup(fh);
    if (!row) co_return fail(ErrorKind::NotFound, "fh not found ");
    // Asked of the entry now, not remembered from the open, because the listing below goes by
    // path.
    std::string path = row->entry->get_path();
    ProcessInfo process = std::move(row->process);
    row.reset();
    co_return co_await get_subfiles(fs, std::move(process), std::move(path), force_refresh,
                                    check_expires, notify);
}

// Does not wait, so a destructor can call it; a second close of one handle gets NotFound.
VoidResult close_dir(VirtualFileSystem& fs, std::uint64_t fh) {
    if (!fs.fh_table.remove(fh)) {
        return fail(ErrorKind::NotFound,
                    "close_dir error, fh " + std::to_string(fh) + " not found ");
    }
    return {};
}

namespace {

// Drops a one-off listing's handle also when its call is cancelled at a
// wait (the listing's frame destroyed without resuming), so that no
// abandoned call keeps a folder handle.
class OneOffHandle {
public:
    OneOffHandle(VirtualFileSystem& fs, std::uint64_t fh) : fs_(fs), fh_(fh) {}
    ~OneOffHandle() {
        if (open_) (void)close_dir(fs_, fh_);
    }
    OneOffHandle(const OneOffHandle&) = delete;
    OneOffHandle& operator=(const OneOffHandle&) = delete;

    VoidResult close() {
        // Cleared before the close, so that the destructor does not try again even when this close
        // fails.
        open_ = false;
        return close_dir(fs_, fh_);
    }

private:
    VirtualFileSystem& fs_;
    std::uint64_t fh_;
    bool open_ = true;
};

}  // namespace

Task<Result<std::vector<EntryPtr>>> read_dir(VirtualFileSystem& fs, ProcessInfo process,
                                             std::string path, bool force_refresh,
                                             bool check_expires, bool notify) {
    auto fh = co_await open_dir(fs, std::move(process), std::move(path));
    if (!fh) co_return std::unexpected(fh.error());
    // Made with no wait after the open, so a cancelled listing still drops its row.
    OneOffHandle handle(fs, *fh);
    auto listing = co_await read_dir_by_fh(fs, *fh, force_refresh, check_expires, notify);
    // A failed close outranks the listing: if the row went meanwhile, the caller gets NotFound
    // even though the children were read.
    if (auto closed = handle.close(); !closed) co_return std::unexpected(closed.error());
    co_return listing;
}

}  // namespace cloudapi::vfs::fs
