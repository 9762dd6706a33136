// Attaching a local temporary file to an entry.
#include <utility>

#include "vfs/provider/built_in_storages.hpp"
#include "vfs/entry/entry.hpp"
#include "vfs/entry/state.hpp"
#include "vfs/local_tmp_file.hpp"
#include "kit/logging/logging.hpp"

namespace cloudapi::vfs::entry {

using kit::Task;
using kit::VoidResult;

Task<VoidResult> Entry::create_local_entry(std::uint64_t fh, std::uint32_t open_flags,
                                           bool keep_shadow) {
    // An entry that already has a local file keeps it: the call succeeds and fh and open_flags go
    // unused.
    if (get_local_entry()) co_return VoidResult{};
    const auto local_fs = provider::built_in_storages().local_folders();
    auto created = co_await local_fs->create_tmp_local_file(fh, open_flags);
    if (!created) {
        TV_ERROR("cloudapi::entry", "entry {} create local file failed {}", get_path(),
                 created.error().diagnostic());
        // Nothing has been attached yet, so a failed creation leaves the entry without a local
        // file.
        co_return std::unexpected(created.error());
    }
    // The shadow is copied before set_local_entry runs, so it captures the entry as it stood
    // without the new file.
    std::optional<Entry> shadow;
    if (keep_shadow) shadow = *this;
    // The new file starts with no filled ranges.
    set_local_entry(new_local_tmp_file(std::move(*created), FilledRanges{}, std::move(shadow)));
    co_return VoidResult{};
}

}  // namespace cloudapi::vfs::entry
