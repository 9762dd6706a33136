#include "vfs/entry/move.hpp"

#include <string_view>

#include "kit/async_mutex.hpp"
#include "vfs/entry/attached.hpp"
#include "vfs/entry/moved_shadow.hpp"
#include "vfs/entry/open_followers.hpp"
#include "vfs/local_tmp_file.hpp"
#include "vfs/provider/api.hpp"

namespace cloudapi::vfs::entry {

namespace {

// The path an id names, in one form: "/" before each part, separators
// ("/" or "\") repeated or trailing left out.
std::string path_form(std::string_view id) {
    std::string out;
    while (!id.empty()) {
        const auto end = id.find_first_of("/\\");
        const auto part = id.substr(0, end);
        if (!part.empty()) out += "/" + std::string(part);
        id = end == std::string_view::npos ? std::string_view() : id.substr(end + 1);
    }
    return out;
}

// A file whose content so far lives only in its local temporary file has
// nothing at its storage to move, but its id may still be the path a new
// file of its name in its old folder gets (storages whose ids are paths
// form them so). Such an id follows the file to its new folder and name,
// as a rename's follows the name: the upload queue and the listings know a
// file by its id, and a new file made under the old name would otherwise
// be taken for this one (its upload would drop this one's).
void follow_folder_in_pending_id(const Entry& entry, const Entry& folder, const std::string& name) {
    const auto local = entry.get_local_entry();
    if (!local || local->has_shadow()) return;
    const auto parent = entry.get_parent();
    if (!parent) return;
    const std::string id = entry.get_id();
    if (path_form(id) != path_form(parent->get_id()) + "/" + entry.get_name()) return;
    Entry moved = entry;
    moved.set_id(path_form(folder.get_id()) + "/" + name);
}

// The storage's part of move_at_storage; the caller holds the entry.
Task<VoidResult> move_object(const Entry& entry, const Entry& folder, std::string name, NameTaken taken) {
    remove_downloader(entry);
    if (const auto local = entry.get_local_entry()) {
        const std::string id_before = entry.get_id();
        // An object an upload of the waiting file already stored at its id
        // moves with it, as a rename's does.
        if (!local->has_shadow() && entry.get_uploaded_id() == id_before) {
            co_return co_await entry.get_api()->move_entry(entry, folder, std::move(name), taken);
        }
        auto moved = co_await local->move_to(folder, name, taken);
        if (moved) {
            follow_folder_in_pending_id(entry, folder, name);
            follow_moved_shadow(entry, id_before);
        }
        co_return moved;
    }
    if (entry.get_linked_entry()) co_return VoidResult{};
    const auto storage = entry.get_api();
    // Taken before the storage gives the file its new id.
    const std::vector<EntryPtr> followers = open_followers_of(entry);
    auto moved = co_await storage->move_entry(entry, folder, std::move(name), taken);
    if (moved) follow_moved(followers, entry, folder);
    co_return moved;
}

}  // namespace

Task<VoidResult> move_at_storage(const Entry& entry, const Entry& folder, std::string name,
                                 NameTaken taken) {
    // As a rename does: an upload putting itself in place holds the entry
    // until its object is at the entry's name and the entry has its id,
    // so the move goes by the id the object has then.
    auto guard = co_await entry.operation_lock().lock();
    co_return co_await move_object(entry, folder, std::move(name), taken);
}

Task<VoidResult> move_into_folder(const Entry& entry, const Entry& folder, std::string name, NameTaken taken) {
    auto guard = co_await entry.operation_lock().lock();
    auto moved = co_await move_object(entry, folder, std::move(name), taken);
    // In its new folder before it is let go: an upload's completion that
    // waited for the file puts its object into the folder the file is in
    // now, not back into the one it left.
    if (moved) {
        Entry placed = entry;
        placed.set_parent(folder);
    }
    co_return moved;
}

}  // namespace cloudapi::vfs::entry
