// Listings and space of a WebDAV account.
#include <unordered_set>
#include <utility>

#include "cache/file_properties.hpp"
#include "storages/webdav/ids.hpp"
#include "storages/webdav/kept_times.hpp"
#include "storages/webdav/multistatus.hpp"
#include "storages/webdav/propfind_bodies.hpp"
#include "storages/webdav/webdav_api.hpp"
#include "kit/logging/logging.hpp"
#include "kit/filetime.hpp"
#include "storages/webdav/log_target.hpp"

namespace cloudapi::storages::webdav {

using kit::FileTime;
using kit::Result;
using kit::Task;
using kit::VPath;
using kit::filetime_from_unix_seconds;
using vfs::entry::Entry;
using vfs::entry::EntryAttr;
using vfs::entry::FileType;
using vfs::provider::EntryList;
using vfs::provider::SpaceInfo;

// One PROPFIND of depth "1" is turned into entries item by item. A failed request or an unreadable
// answer ends the call with its error, while a single item that can't be used is skipped and the
// rest still gets listed.
Task<Result<EntryList>> WebDavAPI::get_subfiles(const Entry& folder) {
    const std::string folder_id = folder.get_id();
    // With its trailing "/": see webdav_ops.cpp.
    const std::string request_path = collection_path(folder_id);
    auto reply = co_await client_->propfind(request_path, "1", std::string(kListingBody));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto items = parse_listing(*reply);
    if (!items) co_return std::unexpected(std::move(items.error()));
    EntryList entries;
    entries.reserve(items->size());
    const std::string kept_root = kept_times_root(*this);
    std::unordered_set<std::string> listed_files;
    for (auto& item : *items) {
        const auto id = id_from_href(item.href, root_);
        if (!id) {
            TV_DEBUG(kTarget, "listing of {} skips an item outside the account", folder_id);
            continue;
        }
        // A depth "1" answer also reports the folder itself; without this check it would appear as
        // its own child.
        if (item.is_dir && same_id(*id, folder_id)) continue;
        auto name = name_of_id(*id);
        if (!name) {
            TV_DEBUG(kTarget, "listing of {} skips {}: not a usable name", folder_id, *id);
            continue;
        }
        const FileTime time = filetime_from_unix_seconds(item.modified);
        // Folders retain the server's time; a file's write time may be replaced below, while its
        // create and access times stay the server's.
        FileTime written = time;
        if (!item.is_dir) {
            VPath key = kept_time_key(kept_root, *id);
            // The name has to be taken here, before the key is moved into the call on the next
            // line.
            listed_files.emplace(key.file_name());
            written = co_await listed_write_time(std::move(key), item.modified, item.size.value_or(0));
        }
        EntryAttr attr;
        attr.id = *id;
        attr.name = std::move(*name);
        attr.filetype = item.is_dir ? FileType::Directory : FileType::RegularFile;
        attr.size = item.is_dir ? 0 : item.size.value_or(0);
        attr.create_time = time;
        attr.access_time = time;
        attr.write_time = written;
        entries.push_back(std::make_shared<Entry>(Entry::make(std::move(attr), *this)));
    }
    // A file deleted at the server takes its kept time along.
    const VPath kept_folder = kept_time_key(kept_root, folder_id);
    // Reached only with a parsed listing: a failed request has returned above, so it can't pass
    // for an empty folder and drop the times of files that still exist.
    co_await cache::file_properties().drop_kept_times_of_unlisted(kept_folder, listed_files);
    co_return entries;
}

Task<Result<SpaceInfo>> WebDavAPI::get_space_info(const Entry&) {
    auto reply = co_await client_->propfind("/", "0", std::string(kQuotaBody));
    // A failed request and an answer without a readable quota end in the same fallback, so the
    // caller gets a figure instead of an error.
    Result<DavQuota> quota = reply ? parse_quota(*reply) : Result<DavQuota>(std::unexpected(reply.error()));
    if (!quota) {
        // Many servers have no quota: that is said once, not on every statfs.
        if (!quota_logged_->exchange(true)) {
            TV_DEBUG(kTarget, "quota error {}", quota.error().display());
        }
        co_return SpaceInfo{kWebDavFallbackSpace, 0, kWebDavFallbackSpace};
    }
    // A negative count cast to unsigned would become a huge number, so it counts as 0.
    const auto used = static_cast<std::uint64_t>(quota->used < 0 ? 0 : quota->used);
    std::uint64_t available = 0;
    // Only -3 selects the unlimited figure; 0 and the other negative values leave 0 available.
    // With 500 used, an available of -1 gives a total of 500, and an available of 200 gives 700.
    if (quota->available == -3) {
        available = kWebDavUnlimitedSpace;
    } else if (quota->available > 0) {
        available = static_cast<std::uint64_t>(quota->available);
    }
    co_return SpaceInfo{used + available, used, available};
}

}  // namespace cloudapi::storages::webdav
