#include "vfs/entry/upload_completed.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "vfs/provider/api.hpp"
#include "vfs/entry/attached.hpp"
#include "vfs/entry/close_delete.hpp"
#include "vfs/entry/names.hpp"
#include "vfs/entry/open_followers.hpp"
#include "vfs/fh_table.hpp"
#include "vfs/fs_listing.hpp"
#include "vfs/local_tmp_file.hpp"
#include "kit/logging/logging.hpp"
#include "kit/async_mutex.hpp"
#include "kit/clock.hpp"
#include "kit/vpath.hpp"
#include "vfs/entry/log_target.hpp"

namespace cloudapi::vfs::entry {

using kit::ErrorKind;
using kit::VoidResult;
using kit::fail;
using kit::Task;
using kit::VPath;
using provider::NameTaken;
using kit::clock;

namespace {


// The last component of a "/"-separated path; empty for a root.
std::string_view last_component(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Waits between tries of the rename after an old version's delete that the
// storage finishes later: until then the name is still taken.
constexpr std::array<std::chrono::milliseconds, 4> kRenameWaits{std::chrono::seconds(1), std::chrono::seconds(2),
                                                                 std::chrono::seconds(4), std::chrono::seconds(8)};

// Deletes the version of the file that the upload replaces. A storage that
// cannot delete by id alone (a 189 family space) deletes it as an entry of
// its own: that id, the file's name, a file. True when the delete went that
// way: such a delete may finish later on the service.
Task<bool> delete_old_version(const Entry& entry, const std::string& id) {
    const auto storage = entry.get_api();
    auto deleted = co_await storage->delete_by_id(id, true);
    bool late = false;
    if (!deleted && deleted.error().kind() == ErrorKind::Unsupported) {
        const Entry old = Entry::make(EntryAttr::make(id, entry.get_name(), FileType::RegularFile), *storage);
        deleted = co_await storage->delete_entry(old, true);
        late = deleted.has_value();
    }
    if (!deleted) {
        TV_ERROR(kLogTarget, "entry {} on_upload_completed error in deleteing shadow file, err {}", entry.get_name(),
                 deleted.error().diagnostic());
    }
    co_return late;
}

// Gives the uploaded file the entry's current name and folder; `late_delete`
// tells that the old version may still hold the name for a while. False
// when the run must end here (a path without a parent or a name). The
// storage addresses the file by an id of its own, which the entry has, so a
// name or folder left behind is logged and the run goes on.
Task<bool> put_upload_in_place(const Entry& entry, const std::string& stored, bool late_delete) {
    const std::string path = entry.get_path();
    auto parent_path = get_parent_path(path);
    if (!parent_path) co_return false;
    std::string upload_path = stored;
    if (!get_parent_path(stored)) upload_path = join_virtual_path(*parent_path, stored);
    const std::string upload_name(last_component(upload_path));
    if (upload_name.empty()) co_return false;

    const auto storage = entry.get_api();
    const std::string name = entry.get_name();
    if (upload_name != name) {
        auto renamed = co_await storage->rename_entry(entry, name, NameTaken::MustBeFree);
        for (std::size_t i = 0; !renamed && late_delete && i < kRenameWaits.size(); ++i) {
            co_await clock().sleep(kRenameWaits[i]);
            renamed = co_await storage->rename_entry(entry, name, NameTaken::MustBeFree);
        }
        if (!renamed) {
            TV_ERROR(kLogTarget, "rename uploadfile failed {}", renamed.error().diagnostic());
        }
    }
    auto upload_folder = get_parent_path(upload_path);
    if (!upload_folder) co_return false;
    if (VPath(*upload_folder) != VPath(*parent_path)) {
        const auto parent = entry.get_parent();
        if (!parent) {
            TV_ERROR(kLogTarget, "move uploadfile failed: unable to find dest path");
        } else {
            auto moved = co_await storage->move_entry(entry, *parent, name, NameTaken::MustBeFree);
            if (!moved) {
                TV_ERROR(kLogTarget, "move uploadfile failed {}", moved.error().diagnostic());
            }
        }
    }
    co_return true;
}

// On a storage whose ids are paths the upload said where its object lies
// (the entry has that id again): one move takes it to the entry's folder
// and name, whatever renames and moves the file had meanwhile; where it
// lies there already, the storage moves nothing.
Task<VoidResult> move_upload_to_entry(const Entry& entry, bool late_delete) {
    const auto parent = entry.get_parent();
    if (!parent) {
        TV_ERROR(kLogTarget, "move uploadfile failed: unable to find dest path");
        co_return fail(ErrorKind::NotFound, "move uploadfile failed: unable to find dest path");
    }
    const auto storage = entry.get_api();
    const std::string name = entry.get_name();
    auto moved = co_await storage->move_entry(entry, *parent, name, NameTaken::MustBeFree);
    for (std::size_t i = 0; !moved && late_delete && i < kRenameWaits.size(); ++i) {
        co_await clock().sleep(kRenameWaits[i]);
        moved = co_await storage->move_entry(entry, *parent, name, NameTaken::MustBeFree);
    }
    if (!moved) {
        TV_ERROR(kLogTarget, "move uploadfile failed {}", moved.error().diagnostic());
        co_return moved;
    }
    // The object has the file's name now: a later upload of the file goes
    // straight to it, never to a name the file had before (which another
    // file may hold by then).
    Entry target = entry;
    target.clear_optional_text(TextCell::StoredName);
    co_return VoidResult{};
}

// Closes every handle of the deleted file's path as its close would.
Task<void> close_all_handles(const Entry& entry) {
    for (const std::uint64_t fh : fh_table().remove_by_path(entry.get_path())) {
        auto closed = co_await close_entry_file(entry, fh);
        if (!closed) break;
    }
}

Task<void> delete_local_file(const Entry& entry, bool success) {
    const std::string path = entry.get_path();
    const auto local = entry.get_local_entry();
    if (!local) {
        TV_DEBUG(kLogTarget, "{} on_upload_complete but no localfileentry", path);
        remove_downloader(entry);
        co_return;
    }
    TV_DEBUG(kLogTarget, "entry {} upload complete, now delete the local file success={}", path,
             success);
    std::vector<std::uint64_t> handles = fh_table().handles_of_path(path);
    // Detached before its file goes, so that an open that took the local
    // file just before finds it detached when the file is gone, and opens
    // the cloud file instead.
    Entry target = entry;
    target.clear_download_size();
    target.clear_local_entry();
    // The entry's cached links and the path's downloader lead to the
    // version the upload replaced (which may still be there: a delete the
    // service finishes later, or one that failed): gone in the same step,
    // so that the next read, which finds the file detached, downloads the
    // stored content.
    target.clear_download_urls();
    remove_downloader(entry);
    auto removed = co_await local->remove(std::move(handles), false);
    if (!removed) {
        TV_ERROR(kLogTarget, "error delete local flie {}: {}", local->entry()->get_id(),
                 removed.error().diagnostic());
    }
}

// An upload that ended after its file left the tree (replaced by a rename
// over it, deleted while open, or deleted while the upload ended): what it
// stored goes again (where its storage said it lies, or under an upload
// name of its own), and it takes no name. Its local copy stays for the
// handles still open on it, and goes otherwise.
Task<void> drop_unlinked_upload(const Entry& entry, const std::optional<std::string>& uploaded) {
    TV_INFO(kLogTarget, "the upload of {} ended after the file left the tree: it is not kept", entry.get_path());
    VoidResult deleted;
    if (uploaded) {
        deleted = co_await entry.get_api()->delete_by_id(*uploaded, true);
    } else if (entry.get_stored_name_cell()) {
        deleted = co_await entry.get_api()->delete_entry(entry, true);
    }
    // Not found: the change that took the file out of the tree took it too.
    if (!deleted && deleted.error().kind() != ErrorKind::NotFound) {
        TV_ERROR(kLogTarget, "the upload of {} stays at its storage: {}", entry.get_path(),
                 deleted.error().diagnostic());
    }
    if (opened_on_left_file(entry)) co_return;
    co_await delete_local_file(entry, false);
}

// True when the local copy holds bytes the finished upload never read: a
// write or cut since the upload began to read it (a drive handle appending
// while the upload ended), whether its handle is still open or its close
// has queued the next upload already. False when there is none: the copy
// is let go then, and a write that meets it after writes again.
bool written_after_upload(const Entry& entry) {
    const auto local = entry.get_local_entry();
    return local && !local->let_go_unless_changed();
}

// The uploaded object is the file's stored version now: the next upload
// replaces it, and the bytes the local copy does not hold are read from it
// (they are the ones the upload read through the old version). The local
// copy stays over it, as the only holder of what was written later.
//
// A copy that holds the whole file (a new file's) reads nothing from the
// object. On a storage whose ids are paths (the upload said where it
// landed) that object is then the file's as a landed upload of a file
// still waiting is: a move or rename takes it along, a delete deletes it,
// and the next upload writes over it. As the old version of a copy that
// stands in for nothing it would stay where it is through moves, and a
// delete before the next upload would leave it at the storage.
void keep_later_writes(const Entry& entry, bool landed_at_path) {
    TV_INFO(kLogTarget, "{} was written while its upload ended: its local copy stays for the next upload",
            entry.get_path());
    Entry target = entry;
    const auto local = entry.get_local_entry();
    if (landed_at_path && local && !local->has_shadow()) {
        target.set_uploaded_id(entry.get_id());
    } else {
        target.set_optional_text(TextCell::ShadowId, entry.get_id());
    }
    target.clear_download_urls();
    remove_downloader(entry);
}

}  // namespace

Task<VoidResult> on_upload_completed(const Entry& entry, UploadEnd end) {
    if (const auto view = entry.get_decrypted_view()) {
        auto shown = co_await on_upload_completed(*view, end);
        if (!shown) co_return shown;
    }
    Entry target = entry;
    target.clear_linked_entry();
    if (end == UploadEnd::Cancelled) {
        TV_DEBUG(kLogTarget, "entry {} upload cancelled, the local file is kept",
                 entry.get_path());
        co_return VoidResult{};
    }

    // Renames and deletes of the entry wait until the upload is in place and
    // the local file is gone: until then they would go to the local file,
    // and the upload's own rename or the local file's delete would undo or
    // fail them (the user's rename lost, the file left under its old name).
    auto guard = co_await entry.operation_lock().lock();
    // The entry names the object the upload stored again: a rename or move
    // of the still waiting file gave it the id of its new place, where
    // nothing was moved.
    const auto uploaded = end == UploadEnd::Uploaded ? target.take_uploaded_id() : std::nullopt;
    if (end == UploadEnd::Uploaded &&
        (entry.get_shared_flag(FlagCell::Unlinked) || entry.get_shared_flag(FlagCell::Deleted))) {
        co_await drop_unlinked_upload(entry, uploaded);
        co_return VoidResult{};
    }
    if (uploaded && *uploaded != entry.get_id()) {
        TV_DEBUG(kLogTarget, "the upload of {} lies at {}, not at {}", entry.get_path(), *uploaded, entry.get_id());
        target.set_id(*uploaded);
    }
    bool late_delete = false;
    if (const auto shadow = target.take_shadow_id(); shadow && *shadow != entry.get_id()) {
        late_delete = co_await delete_old_version(entry, *shadow);
    }

    if (end == UploadEnd::Uploaded) {
        if (uploaded) {
            // Not under its name: on a storage whose ids are paths the file
            // is found by its name only, so the local copy stays, as the
            // only copy of the content there, for the upload to go again.
            auto placed = co_await move_upload_to_entry(entry, late_delete);
            if (!placed) {
                target.set_uploaded_id(*uploaded);
                co_return placed;
            }
        } else if (const auto stored = entry.get_stored_name_cell()) {
            const bool go_on = co_await put_upload_in_place(entry, *stored, late_delete);
            if (!go_on) co_return VoidResult{};
        }
        // Judged last, in one step with letting the copy go: a write during
        // the steps above counts, and one that begins after goes to what the
        // entry has once the copy went (its writer waits for this lock).
        auto letting_go = co_await entry.local_entry_lock().lock();
        if (written_after_upload(entry)) {
            keep_later_writes(entry, uploaded.has_value());
            co_return VoidResult{};
        }
        co_await delete_local_file(entry, true);
        co_return VoidResult{};
    }
    co_await close_all_handles(entry);
    co_await delete_local_file(entry, false);
    co_return VoidResult{};
}

}  // namespace cloudapi::vfs::entry
