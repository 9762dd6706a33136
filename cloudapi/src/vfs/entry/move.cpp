#include "vfs/entry/move.hpp"

#include "vfs/entry/attached.hpp"
#include "vfs/entry/open_followers.hpp"
#include "vfs/local_tmp_file.hpp"
#include "vfs/provider/api.hpp"

namespace cloudapi::vfs::entry {

Task<VoidResult> move_at_storage(const Entry& entry, const Entry& folder, std::string name,
                                 NameTaken taken) {
    remove_downloader(entry);
    if (const auto local = entry.get_local_entry()) co_return co_await local->move_to(folder, std::move(name), taken);
    if (entry.get_linked_entry()) co_return VoidResult{};
    const auto storage = entry.get_api();
    // Taken before the storage gives the file its new id.
    const std::vector<EntryPtr> followers = open_followers_of(entry);
    auto moved = co_await storage->move_entry(entry, folder, std::move(name), taken);
    if (moved) follow_moved(followers, entry, folder);
    co_return moved;
}

}  // namespace cloudapi::vfs::entry
