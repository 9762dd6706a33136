/*
 * Copies a file or a whole folder within the virtual tree, using the tree's own open, read, write
 * and rename operations. Without replace the copy is made directly at the target. With replace it
 * is built under a hidden name beside the target and renamed over it once complete, so a copy that
 * fails midway does not touch the old target. Errors come back as results, and cleanup after them
 * is best effort: its own failures are ignored so that the first error is the one reported.
 */
#include "web/dav_share/copy_through_tree.hpp"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kit/vpath.hpp"
#include "vfs/entry/names.hpp"
#include "vfs/entry/read.hpp"
#include "vfs/fs/create.hpp"
#include "vfs/fs/delete.hpp"
#include "vfs/fs/file_handles.hpp"
#include "vfs/fs/rename.hpp"
#include "vfs/fs/set_aside_records.hpp"
#include "vfs/fs/write_and_details.hpp"
#include "vfs/fs_listing.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::web::dav_share {

using kit::VPath;
using vfs::VirtualFileSystem;
using vfs::entry::entry_read_to;
using vfs::entry::new_uuid_text;
using vfs::fs::ProcessInfo;
using vfs::fs::AtTarget;
using vfs::fs::SetAsideRecord;
using vfs::fs::close_file_handle;
using vfs::fs::create_dir;
using vfs::fs::create_file;
using vfs::fs::forget_set_aside;
using vfs::fs::open_file_by_path;
using vfs::fs::record_set_aside;
using vfs::fs::remove_path;
using vfs::fs::rename_by_path;
using vfs::fs::write_by_fh;
using vfs::get_subfiles;

namespace {

constexpr std::uint32_t kCopyRead = 0;
constexpr std::uint32_t kCopyCreated = 258;
constexpr std::size_t kCopyPiece = 1 << 20;
// Folders below folders a copy follows at most; deeper ones refuse it.
constexpr int kCopyDepth = 256;

// The content of `from` into the new file `to`; a partial copy is removed.
Task<VoidResult> copy_into_new_file(VirtualFileSystem& fs, const ProcessInfo& process,
                                    const std::string& from, const std::string& to) {
    // The source is opened first, so one that cannot be opened leaves no empty target behind.
    auto source = co_await open_file_by_path(fs, process, from, kCopyRead);
    if (!source) co_return std::unexpected(source.error());
    const std::uint64_t source_fh = source->first;
    const auto source_entry = source->second;
    auto target = co_await create_file(fs, process, to, kCopyCreated);
    // Handles are plain numbers that nothing closes on its own, so this early return has to close
    // the source itself. The target is not removed here, since this call did not create it.
    if (!target) {
        (void)co_await close_file_handle(fs, source_fh, 0, true);
        co_return std::unexpected(target.error());
    }
    const std::uint64_t target_fh = target->first;
    // The size is read once, so bytes appended to the source during the copy are left out.
    const std::uint64_t size = source_entry->get_size();
    std::vector<std::uint8_t> piece(kCopyPiece);
    VoidResult copied;
    for (std::uint64_t position = 0; position < size;) {
        // A file of 2,621,440 bytes is asked for as two pieces of 1,048,576 and one of 524,288.
        // The minimum is taken in 64 bits before the cast, so a large remainder is not cut off.
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyPiece, size - position));
        auto read = co_await entry_read_to(*source_entry, source_fh, position,
                                           std::span<std::uint8_t>(piece.data(), wanted));
        if (!read) {
            copied = std::unexpected(read.error());
            break;
        }
        // Without this a source that got shorter would loop forever, because position would no
        // longer advance.
        if (*read == 0) {
            copied = kit::fail(kit::ErrorKind::UnexpectedEof, "copy of " + from + " ended early");
            break;
        }
        // Only the bytes actually read are passed on; after a short read the next round goes on
        // from the new position.
        auto written = co_await write_by_fh(fs, target_fh, std::span<const std::uint8_t>(piece.data(), *read),
                                            position);
        if (!written) {
            copied = std::unexpected(written.error());
            break;
        }
        position += *read;
    }
    (void)co_await close_file_handle(fs, source_fh, 0, true);
    // Closing the target can fail too, and then the copy counts as failed. An earlier read or
    // write error is kept in preference to it.
    auto closed = co_await close_file_handle(fs, target_fh, 0, true);
    if (copied && !closed) copied = closed;
    // Both handles are closed by now, so the partial file is removed without this copy still
    // holding it open.
    if (!copied) (void)co_await remove_path(fs, process, to, false, true, false);
    co_return copied;
}

// The folder `from` and everything below it as the new folder `to`,
// `depth` levels below the copied folder. A step that fails ends the copy
// with its error; the caller removes what was made.
Task<VoidResult> copy_folder_contents(VirtualFileSystem& fs, const ProcessInfo& process,
                                      const std::string& from, const std::string& to, int depth) {
    // The copied folder itself is depth 0, so depth 256 still passes and 257 is refused. The test
    // comes before create_dir, so the refused level is not created.
    if (depth > kCopyDepth) {
        co_return kit::fail(kit::ErrorKind::PermissionDenied,
                            "copy of " + from + " refused: folders nested deeper than " +
                                std::to_string(kCopyDepth) + " levels");
    }
    auto made = co_await create_dir(fs, process, to, true);
    if (!made) co_return std::unexpected(made.error());
    auto children = co_await get_subfiles(fs, process, from, false, false, false);
    if (!children) co_return std::unexpected(children.error());
    // Children are copied one after another, and the first failure ends the loop with the earlier
    // siblings still in place for the caller to remove.
    for (const auto& child : *children) {
        const std::string source = VPath(from).join(child->get_name()).str();
        const std::string target = VPath(to).join(child->get_name()).str();
        VoidResult copied;
        if (child->is_dir()) {
            copied = co_await copy_folder_contents(fs, process, source, target, depth + 1);
        } else {
            copied = co_await copy_into_new_file(fs, process, source, target);
        }
        if (!copied) co_return copied;
    }
    co_return VoidResult{};
}

// A file or a folder with everything below it copied to the new `to`;
// a partial copy is removed.
Task<VoidResult> copy_into_new(VirtualFileSystem& fs, const ProcessInfo& process, const std::string& from,
                               const std::string& to, bool folder) {
    if (!folder) co_return co_await copy_into_new_file(fs, process, from, to);
    // The recursive levels do not clean up after themselves, so the one removal below, at the top,
    // takes the whole partial tree. A single file needs none here, as copy_into_new_file removes
    // its own.
    auto copied = co_await copy_folder_contents(fs, process, from, to, 0);
    if (!copied) (void)co_await remove_path(fs, process, to, false, true, false);
    co_return copied;
}

}  // namespace

// The parameters are taken by value so that this coroutine's frame owns them. The helpers take
// references into that frame, which is sound because each one is awaited to its end before the
// frame goes.
Task<VoidResult> copy_through_tree(std::shared_ptr<VirtualFileSystem> fs, ProcessInfo process, std::string from,
                                   std::string to, bool folder, bool replace) {
    if (!replace) co_return co_await copy_into_new(*fs, process, from, to, folder);
    const VPath target(to);
    const std::string parent = target.parent().str();
    const std::string hidden = ".tv-replaced-" + new_uuid_text();
    SetAsideRecord record{parent, hidden, std::string(target.file_name())};
    // The record is stored before anything exists under the hidden name, so the copy never runs
    // without it. If storing fails, nothing has been made and there is nothing to undo.
    auto recorded = co_await record_set_aside(std::move(record));
    if (!recorded) co_return recorded;
    const std::string beside = target.parent().join(hidden).str();
    // The hidden copy has the same parent as the target, so the final rename changes only the name
    // within one folder.
    auto copied = co_await copy_into_new(*fs, process, from, beside, folder);
    if (copied) {
        // A copied folder replaces whatever is there, a folder with its
        // members too, as a COPY with Overwrite: T does.
        auto renamed = co_await rename_by_path(*fs, process, beside, to, true,
                                               folder ? AtTarget::ReplaceWhole : AtTarget::Replace);
        // The copy itself succeeded, so copy_into_new did not clean up, and the hidden copy has to
        // be removed here.
        if (!renamed) {
            (void)co_await remove_path(*fs, process, beside, false, true, false);
            copied = std::unexpected(renamed.error());
        }
    }
    // Reached after success and failure alike, and only once the hidden copy has been renamed or
    // its removal tried, so the record lasts as long as the name may be in use.
    co_await forget_set_aside(parent, hidden);
    co_return copied;
}

}  // namespace cloudapi::web::dav_share
