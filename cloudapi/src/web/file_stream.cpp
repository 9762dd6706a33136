#include "web/file_stream.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>

#include "vfs/entry/media_file.hpp"
#include "storages/apilocalfile/disk_file.hpp"
#include "vfs/entry/opened_version.hpp"
#include "vfs/entry/read.hpp"
#include "vfs/fs/file_handles.hpp"
#include "vfs/fs/process_info.hpp"
#include "vfs/fs/process_log.hpp"
#include "net/file_read.hpp"
#include "vfs/fs_listing.hpp"
#include "kit/logging/logging.hpp"
#include "grpc_server/access/stream_token.hpp"
#include "kit/channel.hpp"
#include "kit/runtime.hpp"
#include "kit/utf8.hpp"
#include "kit/vpath.hpp"
#include "storages/apilocalfile.hpp"
#include "vfs/local_disk/data_folder_files.hpp"
#include "vfs/virtual_file_system.hpp"
#include "web/link_encoding.hpp"
#include "web/loopback_or_token.hpp"
#include "web/media_playlist.hpp"
#include "web/read_failure.hpp"
#include "net/http/mime_types.hpp"
#include "web/stream_range.hpp"
#include "web/log_target.hpp"

namespace cloudapi::web {

using grpc_server::access::looks_like_stream_token;
using grpc_server::access::stream_tokens;
using kit::CoreError;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VPath;
using kit::main_runtime;
using kit::make_channel;
using kit::utf8_lossy;
using net::http::content_type_for;
using vfs::VirtualFileSystem;
using vfs::find_by_path;
using vfs::get_file_system;
using vfs::get_subfiles;
using vfs::entry::EntryPtr;
using vfs::entry::read_opened_version_to;
using vfs::entry::is_video_file;
using vfs::fs::ProcessInfo;
using vfs::fs::close_file_handle;
using vfs::fs::find_entry_by_fh;
using vfs::fs::log_operation_by_process;
using vfs::fs::new_process_info;
using vfs::fs::open_found_file;
using vfs::local_disk::covers_data_folder;
using vfs::local_disk::lies_in_data_folder;

namespace {

constexpr std::string_view kPlaylistSuffix = ".qlmrplaylist.m3u";
constexpr std::uint32_t kOpenForRead = 0;

ProcessInfo web_client() { return new_process_info("WebClient"); }

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The query as a flat map of decoded keys to values; absent when the query
// is not one.
std::optional<std::map<std::string, std::string>> query_map(std::string_view query) {
    std::map<std::string, std::string> out;
    if (query.empty()) return out;
    auto params = boost::urls::parse_query(boost::core::string_view(query.data(), query.size()));
    if (!params) return std::nullopt;
    for (const auto& param : *params) {
        out.insert_or_assign(param.key.decode(), param.has_value ? param.value.decode() : std::string());
    }
    return out;
}

Task<void> respond_text(net::ResponseWriter& writer, std::uint16_t status, std::string body) {
    net::ResponseHead head;
    head.status = status;
    co_await writer.respond(std::move(head), std::move(body));
}

Task<void> close_handle(std::shared_ptr<VirtualFileSystem> fs, std::uint64_t fh) {
    co_await close_file_handle(*fs, fh, 0, true);
}

std::int64_t unix_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

// What playlist links add so that a player, which sends no headers, passes
// the token check: a stream token for the playlist's folder when the
// playlist was fetched with a token.
std::string link_suffix(const net::Request& request, std::string_view folder) {
    auto token = presented_token(request);
    if (!token || token->empty()) return {};
    return "?token=" + link_encode(stream_tokens().issue(folder, unix_now()));
}

// The file path the route's parameters name, with its leading "/".
std::string requested_path(const PathParams& params) {
    std::string path(path_param(params, "path"));
    if (!path.starts_with('/')) path.insert(path.begin(), '/');
    return path;
}

bool is_playlist_path(std::string_view path) {
    return path.size() >= kPlaylistSuffix.size() && path.ends_with(kPlaylistSuffix);
}

Task<void> serve_playlist(net::Request& request, net::ResponseWriter& writer,
                          const PathParams& params, std::string path) {
    path.resize(path.size() - kPlaylistSuffix.size());
    const std::string scheme(path_param(params, "scheme"));
    const std::string host(path_param(params, "host"));
    const std::string base = scheme + "://" + host + "/static/" + scheme + "/" + host + "/" +
                             std::string(path_param(params, "preview"));
    if (!boost::urls::parse_absolute_uri(base)) {
        co_await respond_text(writer, 400, "invalid playlist link");
        co_return;
    }
    auto fs = get_file_system();
    auto children = co_await get_subfiles(*fs, web_client(), path, false, true, true);
    std::vector<std::string> media;
    if (children) {
        for (const auto& child : *children) {
            if (is_video_file(*child)) media.push_back(child->get_path());
        }
    }
    // The token names the folder as the tree spells it, which the links use.
    const std::string folder = media.empty() ? path : VPath(media.front()).parent().str();
    auto playlist = build_playlist(std::move(media), base, link_suffix(request, folder));
    if (!children || !playlist) {
        co_await respond_text(writer, 404, "playlist folder not found");
        co_return;
    }
    net::ResponseHead head;
    head.status = 200;
    head.headers.set("content-length", std::to_string(playlist->size()));
    head.headers.set("content-type", "audio/x-mpegurl");
    co_await writer.respond(std::move(head), std::move(*playlist));
}

// The file's entry and a new handle on it; a folder fails with
// IsADirectory "can't open a directory as file ...".
Task<Result<std::pair<std::uint64_t, EntryPtr>>> open_for_stream(VirtualFileSystem& fs,
                                                                  const std::string& path,
                                                                  bool check_expire) {
    auto entry = co_await find_by_path(fs, path, false, check_expire);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    auto opened = co_await open_found_file(fs, web_client(), path, std::move(*entry), kOpenForRead);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    const std::uint64_t fh = opened->first;
    if (auto row = find_entry_by_fh(fs, fh)) {
        auto disk = storages::apilocalfile::disk_file_of(*row->entry, fh);
        const auto storage = row->entry->get_api();
        const auto* local = dynamic_cast<const storages::LocalFsAPI*>(storage.get());
        if (disk && local && covers_data_folder(local->root()) && lies_in_data_folder(disk->fd())) {
            disk.reset();
            co_await close_file_handle(fs, fh, 0, true);
            co_return std::unexpected(CoreError(ErrorKind::NotFound, "file not found"));
        }
    }
    co_return std::move(*opened);
}

// What one read from the disk file gives (see the same piece in the WebDAV
// GET); the handle's entry is asked again before each piece whether its
// disk content still stands for it.
constexpr std::uint64_t kDiskPiece = 1024 * 1024;

// The disk file of the handle's entry as it is now, if it may be sent.
std::shared_ptr<storages::apilocalfile::LocalFileHandle> disk_file_by_fh(VirtualFileSystem& fs, std::uint64_t fh) {
    auto row = find_entry_by_fh(fs, fh);
    if (!row) return nullptr;
    return storages::apilocalfile::disk_file_of(*row->entry, fh);
}

// Sends bytes [start, end] of the open handle `fh` read from its disk file
// in large pieces, while it has one (a local-folder file with no newer
// writes): the first byte left to send, or nothing once the response cannot
// go on (the client went away, or the read failed or ended early: WARN
// "error reading file stream ...").
Task<std::optional<std::uint64_t>> send_from_disk(VirtualFileSystem& fs, std::uint64_t fh,
                                                  std::uint64_t start, std::uint64_t end,
                                                  net::ResponseWriter& writer) {
    std::uint64_t pos = start;
    while (pos <= end) {
        auto disk = disk_file_by_fh(fs, fh);
        if (!disk) break;
        const std::uint64_t length = std::min<std::uint64_t>(end - pos + 1, kDiskPiece);
        auto piece = net::read_file_piece(disk->fd(), pos, static_cast<std::size_t>(length));
        if (!piece || piece->empty()) {
            const std::string reason = piece ? "the file ended early" : piece.error().display();
            TV_WARN(kTarget, "error reading file stream {}", reason);
            co_return std::nullopt;
        }
        pos += piece->size();
        auto written = co_await writer.write(std::move(*piece));
        if (!written) co_return std::nullopt;
    }
    co_return pos;
}

// The first chunk of [start, end] of the open handle `fh`; one that comes
// empty is a file shorter at its storage than its entry said.
Task<Result<net::Bytes>> first_stream_chunk(VirtualFileSystem& fs, net::ResponseWriter& writer,
                                            const std::string& path, std::uint64_t fh, std::uint64_t start,
                                            std::uint64_t end) {
    auto row = find_entry_by_fh(fs, fh);
    if (!row) co_return std::unexpected(CoreError(ErrorKind::NotFound, "file " + path + " not found"));
    const std::uint64_t length = std::min<std::uint64_t>(end - start + 1, kStreamChunkSize);
    auto room = co_await writer.reserve(static_cast<std::size_t>(length));
    if (!room) co_return std::unexpected(std::move(room.error()));
    net::Bytes chunk;
    chunk.resize_and_overwrite(static_cast<std::size_t>(length), [](char*, std::size_t n) { return n; });
    const std::span<std::uint8_t> dest(reinterpret_cast<std::uint8_t*>(chunk.data()), chunk.size());
    auto read = co_await read_opened_version_to(*row, fh, start, dest);
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (*read == 0) {
        co_return std::unexpected(CoreError::download(kit::DownloadFailure::Case::FatalError,
                                                      "file " + path + " ended before its listed length"));
    }
    chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(*read, length)));
    co_return chunk;
}

Task<void> serve_file(net::Request& request, net::ResponseWriter& writer, std::string path,
                      bool check_expire, bool preview) {
    const std::string file_name = utf8_lossy(VPath(path).file_name());
    auto fs = get_file_system();
    log_operation_by_process(*fs, "open_file", web_client(), {path}, std::nullopt, false);

    auto opened = co_await open_for_stream(*fs, path, check_expire);
    if (!opened) {
        // A client asking for a file that is not there is no fault of the
        // service's.
        if (opened.error().kind() == ErrorKind::NotFound) {
            TV_INFO(kTarget, "create entrystream {} error: {} start=0 end={}", path,
                    opened.error().display(), UINT64_MAX);
            co_await writer.respond(404);
            co_return;
        }
        TV_ERROR(kTarget, "create entrystream {} error: {} start=0 end={}", path,
                 opened.error().display(), UINT64_MAX);
        if (opened.error().kind() == ErrorKind::PermissionDenied) {
            // Its text names disk paths (a link that leads out of a local
            // folder): the client learns only that it may not read it.
            co_await writer.respond(403);
        } else {
            co_await respond_text(writer, 500, opened.error().display());
        }
        co_return;
    }
    const auto [fh, file] = *opened;
    const std::uint64_t size = file->get_size();
    const StreamRange range = evaluate_stream_range(request.headers().get("range"), size);

    net::ResponseHead head;
    if (range.kind == StreamRange::Kind::Unsatisfiable) {
        main_runtime().spawn(close_handle(fs, fh));
        head.status = 416;
        head.headers.set("content-range", "bytes */" + std::to_string(size));
        net::Bytes empty;
        co_await writer.respond(std::move(head), std::move(empty));
        co_return;
    }
    const bool has_range = range.kind == StreamRange::Kind::Partial;
    head.status = has_range ? 206 : 200;
    head.headers.set("content-type", std::string(content_type_for(file_name)));
    head.headers.set("accept-ranges", "bytes");
    head.headers.set("content-length", std::to_string(range.length));
    head.headers.set("content-range",
                     has_range ? "bytes " + std::to_string(range.start) + "-" +
                                     std::to_string(range.end) + "/" + std::to_string(size)
                               : "bytes */" + std::to_string(size));
    if (!preview) {
        head.headers.set("content-disposition",
                         "attachment; filename=\"" + link_encode(file_name) + "\"");
    }
    if (request.method() == "HEAD" || range.length == 0) {
        main_runtime().spawn(close_handle(fs, fh));
        net::Bytes empty;
        co_await writer.respond(std::move(head), std::move(empty));
        co_return;
    }

    // A local-folder file is read from its disk file in large pieces; what
    // is left once it no longer may be (a write began) is read like any
    // other. HTTP/2 streams keep to the small chunks.
    std::uint64_t start = range.start;
    bool head_sent = false;
    if (request.version() != net::HttpVersion::Http2 && disk_file_by_fh(*fs, fh)) {
        const auto sent = co_await writer.send_head(std::move(head));
        head_sent = true;
        std::optional<std::uint64_t> next;
        if (sent) next = co_await send_from_disk(*fs, fh, start, range.end, writer);
        if (!next || *next > range.end) {
            main_runtime().spawn(close_handle(fs, fh));
            if (next) co_await writer.finish();
            co_return;
        }
        start = *next;
    }

    // The head goes once the first bytes are in hand: a file that cannot be
    // read now (gone, changed at its storage, the storage unreachable) is
    // answered with that, never with a success head and a body that stops.
    std::optional<net::Bytes> first;
    if (!head_sent) {
        auto read = co_await first_stream_chunk(*fs, writer, path, fh, start, range.end);
        if (!read) {
            main_runtime().spawn(close_handle(fs, fh));
            TV_WARN(kTarget, "error reading file stream {}", read.error().display());
            co_await writer.respond(read_failure_status(read_failure_of(read.error())));
            co_return;
        }
        start += read->size();
        first = std::move(*read);
    }

    // HTTP/2: each chunk is read once the stream has room for it, so that
    // a peer that takes nothing pins no more than its connection's send
    // budget (a stream's writes queue without waiting for the socket,
    // which overlaps the reads and the sending already).
    if (request.version() == net::HttpVersion::Http2) {
        if (!head_sent) {
            const auto sent = co_await writer.send_head(std::move(head));
            if (!sent) {
                main_runtime().spawn(close_handle(fs, fh));
                co_return;
            }
        }
        if (first) {
            const auto written = co_await writer.write(std::move(*first));
            if (!written) {
                main_runtime().spawn(close_handle(fs, fh));
                co_return;
            }
        }
        auto send = [&writer](net::Bytes chunk) -> Task<bool> {
            const auto written = co_await writer.write(std::move(chunk));
            co_return written.has_value();
        };
        auto room = [&writer](std::size_t size) -> Task<bool> {
            const auto reserved = co_await writer.reserve(size);
            co_return reserved.has_value();
        };
        co_await run_file_stream(fs, path, fh, start, range.end, std::move(send), std::move(room));
        co_await writer.finish();
        co_return;
    }

    // One chunk waits in the channel while the next is read: the stream
    // reads from the cloud only as fast as the client takes the bytes. The
    // stream task runs on this connection's worker: each chunk passed
    // between the two would otherwise wake the other thread.
    auto [sender, receiver] = make_channel<net::Bytes>(1);
    const auto executor = co_await boost::asio::this_coro::executor;
    main_runtime().spawn_on(executor, run_file_stream(
        fs, path, fh, start, range.end,
        [sender = std::move(sender)](net::Bytes chunk) -> Task<bool> {
            co_return co_await sender.send(std::move(chunk));
        },
        nullptr));
    if (!head_sent) {
        const auto sent = co_await writer.send_head(std::move(head));
        if (!sent) co_return;
    }
    if (first) {
        const auto written = co_await writer.write(std::move(*first));
        if (!written) co_return;
    }
    while (auto chunk = co_await receiver.receive()) {
        const auto written = co_await writer.write(std::move(*chunk));
        if (!written) co_return;
    }
    co_await writer.finish();
}

}  // namespace

Task<void> run_file_stream(std::shared_ptr<VirtualFileSystem> fs, std::string path,
                           std::uint64_t fh, std::uint64_t start, std::uint64_t end,
                           std::function<Task<bool>(net::Bytes)> send,
                           std::function<Task<bool>(std::size_t)> room) {
    std::uint64_t pos = start;
    while (pos <= end) {
        const std::uint64_t length = std::min<std::uint64_t>(end - pos + 1, kStreamChunkSize);
        if (room) {
            const bool has_room = co_await room(static_cast<std::size_t>(length));
            if (!has_room) break;
        }
        // The handle's row reads the version it opened; without one, the
        // file as its path finds it.
        std::optional<vfs::OpenFile> row;
        if (auto opened = find_entry_by_fh(*fs, fh)) {
            row = std::move(*opened);
        } else {
            auto found = co_await find_by_path(*fs, path, false, false);
            if (!found) {
                TV_WARN(kTarget, "error reading file stream {}", found.error().display());
                break;
            }
            row = vfs::OpenFile{{}, *found, (*found)->get_local_entry(), (*found)->get_size()};
        }
        // Read straight into the chunk that is sent (its bytes are all
        // written by the read or cut off below, so none is cleared first).
        net::Bytes chunk;
        chunk.resize_and_overwrite(static_cast<std::size_t>(length), [](char*, std::size_t n) { return n; });
        const std::span<std::uint8_t> dest(reinterpret_cast<std::uint8_t*>(chunk.data()), chunk.size());
        auto read = co_await read_opened_version_to(*row, fh, pos, dest);
        if (!read) {
            TV_WARN(kTarget, "error reading file stream {}", read.error().display());
            break;
        }
        if (*read == 0) break;
        chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(*read, length)));
        pos += chunk.size();
        const bool sent = co_await send(std::move(chunk));
        if (!sent) break;
    }
    co_await close_file_handle(*fs, fh, 0, true);
}

Task<void> serve_static_stream(net::Request& request, net::ResponseWriter& writer,
                               const PathParams& params) {
    const auto query = query_map(request.query());
    if (!query) {
        co_await respond_text(writer, 400, "invalid query string");
        co_return;
    }
    // The route's wildcard starts after a "/"; a link-encoded path (as in
    // playlists) brings its own.
    std::string path = requested_path(params);
    if (is_playlist_path(path)) {
        co_await serve_playlist(request, writer, params, std::move(path));
        co_return;
    }
    const auto check = query->find("check_expire");
    const bool check_expire = check != query->end() && lower_ascii(check->second) == "true";
    const std::string_view preview_text = path_param(params, "preview");
    const bool preview = preview_text.starts_with("true") || preview_text.starts_with("True");
    co_await serve_file(request, writer, std::move(path), check_expire, preview);
}

bool stream_token_opens(std::string_view token, const PathParams& params) {
    if (!looks_like_stream_token(token)) return false;
    const std::string path = requested_path(params);
    return !is_playlist_path(path) && stream_tokens().opens(token, path, unix_now());
}

}  // namespace cloudapi::web
