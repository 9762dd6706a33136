#include "vfs/entry/move.hpp"

#include "vfs/entry/attached.hpp"
#include "vfs/local_tmp_file.hpp"
#include "vfs/provider/api.hpp"

namespace cloudapi::vfs::entry {

Task<VoidResult> move_at_storage(const Entry& entry, const Entry& folder, std::string name,
                                 NameTaken taken) {
    remove_downloader(entry);
    if (const auto local = entry.get_local_entry()) co_return co_await local->move_to(folder, std::move(name), taken);
    if (entry.get_linked_entry()) co_return VoidResult{};
    const auto storage = entry.get_api();
    co_return co_await storage->move_entry(entry, folder, std::move(name), taken);
}

}  // namespace cloudapi::vfs::entry
