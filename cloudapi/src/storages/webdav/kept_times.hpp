// Modification times kept for a WebDAV account's files: a WebDAV server
// stamps a file with the time it stored it and takes no time from a client,
// so the time the service gave a file (written here, or set by a client's
// utimes) is kept in the service's own file properties under the file's
// stored path, beside the server's time and size of the file then. The
// listing shows it while the server still lists that time and size; a
// change at the server drops it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/filetime.hpp"
#include "kit/task.hpp"
#include "kit/vpath.hpp"

namespace cloudapi::storages::webdav {

class WebDavAPI;

// The account's folder in the tree ("/" when it has none).
std::string kept_times_root(const WebDavAPI& account);
// The file-properties key of the item `id` of the account whose folder is
// `root`: its path in the tree, names decoded.
kit::VPath kept_time_key(std::string_view root, std::string_view id);
kit::VPath kept_time_key(const WebDavAPI& account, std::string_view id);

// The time a listed file shows: the kept one while the server's time and
// size are still those it was kept with, else the server's (and a kept time
// that no longer holds is dropped).
kit::Task<kit::FileTime> listed_write_time(kit::VPath key, std::int64_t server_time,
                                           std::uint64_t server_size);

// Keeps `write_time` for the item `id` against the server's time and size
// of it now (asked of the server). False when the server could not say.
kit::Task<bool> keep_write_time(const WebDavAPI& account, std::string id, kit::FileTime write_time);

}  // namespace cloudapi::storages::webdav
