// File streams and playlists for browsers and media players: GET and HEAD
// of any file of the virtual tree with byte ranges, and an M3U playlist of
// the media files of a folder (its path followed by ".qlmrplaylist.m3u").
// Reads go through the file system for the process "WebClient", so they
// show in the operation log and the open-handle table; a stream holds its
// handle until its last chunk is sent or the client goes away, and reads
// only one chunk ahead of the client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/http_message.hpp"
#include "kit/task.hpp"
#include "web/router.hpp"

namespace cloudapi::vfs {
class VirtualFileSystem;
}  // namespace cloudapi::vfs

namespace cloudapi::web {

using kit::Task;
using vfs::VirtualFileSystem;

}

namespace cloudapi::web {

inline constexpr std::size_t kStreamChunkSize = 65536;

// The route's handler: takes the decoded parameters "scheme", "host",
// "preview" and "path" (without its leading "/"). The query may hold
// "check_expire" (and the caller's "token"). A playlist fetched with a
// token links its files with a stream token for its folder instead, so that
// sharing a playlist never shares the caller's access to the API.
Task<void> serve_static_stream(net::Request& request, net::ResponseWriter& writer,
                               const PathParams& params);

// Whether `token` is a stream token that opens the file the route's
// parameters name (never a playlist).
bool stream_token_opens(std::string_view token, const PathParams& params);

// The stream task of one GET: reads bytes [start, end] of the open handle
// `fh` in chunks of at most 64 KiB and hands each to `send`, which returns
// false once the client is gone. `room`, when given, is asked before each
// read for room for the chunk (false: the client is gone). A read failure
// ends it early (WARN "error reading file stream ..."). It always closes
// the handle.
Task<void> run_file_stream(std::shared_ptr<VirtualFileSystem> fs, std::string path,
                           std::uint64_t fh, std::uint64_t start, std::uint64_t end,
                           std::function<Task<bool>(net::Bytes)> send,
                           std::function<Task<bool>(std::size_t)> room);

}  // namespace cloudapi::web
