/*
 * Keeps a file's write time beside the time and size the server listed for it, and decides later
 * which time a listing shows. keep_write_time asks the server for its present figures and stores
 * them with the wanted time; listed_write_time compares a fresh listing with them. Both must reach
 * the same record, so keys for it have to come from kept_time_key.
 */
#include "storages/webdav/kept_times.hpp"

#include <string>

#include "cache/file_properties.hpp"
#include "kit/logging/logging.hpp"
#include "storages/webdav/client.hpp"
#include "storages/webdav/ids.hpp"
#include "storages/webdav/multistatus.hpp"
#include "storages/webdav/propfind_bodies.hpp"
#include "storages/webdav/webdav_api.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "storages/webdav/log_target.hpp"

namespace cloudapi::storages::webdav {

using cache::KeptTime;
using cache::file_properties;
using kit::FileTime;
using kit::Task;
using kit::VPath;

std::string kept_times_root(const WebDavAPI& account) {
    return vfs::provider::lookup_cloud_api_record(account.api_name(), account.api_user()).value_or("/");
}

// Trailing slashes are trimmed while the id is still encoded, so an encoded slash inside a name is
// not mistaken for one.
VPath kept_time_key(std::string_view root, std::string_view id) {
    return VPath(std::string(root) + "/" + percent_decode(trim_trailing_slashes(id)));
}

VPath kept_time_key(const WebDavAPI& account, std::string_view id) { return kept_time_key(kept_times_root(account), id); }

Task<FileTime> listed_write_time(VPath key, std::int64_t server_time, std::uint64_t server_size) {
    const FileTime listed = kit::filetime_from_unix_seconds(server_time);
    const auto kept = file_properties().kept_time(key);
    if (!kept) co_return listed;
    // Both figures must match: a record kept at time 1000 and size 5 no longer holds once the
    // server lists 1000 and 6.
    if (kept->storage_time == server_time && kept->storage_size == server_size) co_return kept->write_time;
    TV_DEBUG(kTarget, "{} changed at the server, its kept time is dropped", key.str());
    co_await file_properties().drop_kept_time(key);
    co_return listed;
}

Task<bool> keep_write_time(const WebDavAPI& account, std::string id, FileTime write_time) {
    // Depth 0 asks for the item alone, so the first item of the reply is the one meant.
    auto reply = co_await account.client().propfind(id, "0", std::string(kListingBody));
    auto items = reply ? parse_listing(*reply) : kit::Result<std::vector<DavItem>>(std::unexpected(reply.error()));
    if (!items || items->empty() || items->front().is_dir) {
        TV_DEBUG(kTarget, "the time of {} is not kept: the server did not say its own", id);
        co_return false;
    }
    const DavItem& item = items->front();
    KeptTime kept{write_time, item.modified, item.size.value_or(0)};
    const VPath key = kept_time_key(account, id);
    co_await file_properties().set_kept_time(key, kept);
    co_return true;
}

}  // namespace cloudapi::storages::webdav
