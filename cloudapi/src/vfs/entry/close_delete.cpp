#include "vfs/entry/close_delete.hpp"

#include <utility>

#include "vfs/provider/api.hpp"
#include "cache/dir_cache/dir_cache.hpp"
#include "vfs/entry/attached.hpp"
#include "vfs/local_tmp_file.hpp"
#include "kit/logging/logging.hpp"
#include "kit/async_mutex.hpp"
#include "kit/vpath.hpp"

namespace cloudapi {

namespace {

constexpr const char* kLogTarget = "cloudapi::entry";

}  // namespace

Task<VoidResult> close_entry_handle(const Entry& entry, std::uint64_t fh) {
    const auto storage = entry.get_api();
    if (storage->storage_kind() == 1 && entry.is_file()) release_downloader(entry);
    co_return co_await storage->close_file(entry, fh);
}

Task<VoidResult> close_entry_file(const Entry& entry, std::uint64_t fh) {
    VoidResult first;
    if (const auto local = entry.get_local_entry()) {
        auto closed = co_await local->close(fh);
        if (!closed && first) first = closed;
    }
    if (const auto linked = entry.get_linked_entry()) {
        // As it was opened: with its local copy when it has one.
        auto closed = co_await close_entry_file(*linked, fh);
        if (!closed && first) first = closed;
    }
    auto closed = co_await close_entry_handle(entry, fh);
    if (!closed && first) first = closed;
    co_return first;
}

Task<Result<bool>> flush_entry_file(const Entry& entry, std::uint64_t fh) {
    if (!entry.is_modified()) co_return false;
    const auto local = entry.get_local_entry();
    const Entry& target = local ? *local->entry() : entry;
    const auto storage = target.get_api();
    auto flushed = co_await storage->flush_file(target, fh);
    if (!flushed) co_return std::unexpected(flushed.error());
    Entry cleared = entry;
    cleared.set_shared_flag(FlagCell::Modified, false);
    co_return true;
}

Task<VoidResult> delete_entry(const Entry& entry, bool permanently) {
    const std::string path = entry.get_path();
    for (const std::uint64_t fh : fh_table().remove_by_path(path)) {
        auto closed = co_await close_entry_file(entry, fh);
        if (!closed) {
            TV_WARN(kLogTarget, "delete {}: closing handle {} failed {}", path, fh,
                    closed.error().diagnostic());
            break;
        }
    }
    auto guard = co_await entry.operation_lock().lock();
    if (const auto local = entry.get_local_entry()) {
        std::vector<std::uint64_t> no_handles;
        auto removed = co_await local->remove(std::move(no_handles), true);
        Entry target = entry;
        target.clear_local_entry();
        co_return removed;
    }
    if (entry.get_linked_entry()) co_return VoidResult{};
    remove_downloader(entry);
    const auto storage = entry.get_api();
    auto deleted = co_await storage->delete_entry(entry, permanently);
    // The folders above may still list the entry: they are fetched again.
    if (deleted) dir_cache().remove_cached_ancestor_listings(VPath(path));
    co_return deleted;
}

}  // namespace cloudapi
