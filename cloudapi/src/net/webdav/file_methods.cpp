#include "net/webdav/file_methods.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include <fmt/format.h>

#include "net/file_read.hpp"
#include "net/webdav/dav_paths.hpp"
#include "net/http/byte_range.hpp"
#include "net/http/http_date.hpp"
#include "net/http/mime_types.hpp"

namespace cloudapi::net::webdav {

using kit::Task;

namespace {

constexpr std::size_t kReadChunk = 256 * 1024;
// What one read from the disk file gives: few reads and writes per file
// (each a trip through the runtime), and one piece in memory per response.
// The file is asked again before each piece whether its disk content still
// stands for it.
constexpr std::uint64_t kDiskPiece = 1024 * 1024;

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "bytes=500-100": a range whose end lies before its start can be served
// by no file, so it is answered 416 rather than read as no range at all.
bool is_backwards_range(std::string_view header) {
    header = trimmed(header);
    if (header.size() < 6 || !std::equal(header.begin(), header.begin() + 5, "bytes",
                                         [](char a, char b) { return (a | 0x20) == b; })) {
        return false;
    }
    std::string_view ranges = trimmed(header.substr(5));
    if (ranges.empty() || ranges.front() != '=') return false;
    ranges = trimmed(ranges.substr(1));
    if (ranges.find(',') != std::string_view::npos) return false;
    const auto dash = ranges.find('-');
    if (dash == std::string_view::npos) return false;
    auto first = number(trimmed(ranges.substr(0, dash)));
    auto last = number(trimmed(ranges.substr(dash + 1)));
    return first && last && *last < *first;
}

// Whether the Range header applies: without If-Range, or with one that
// names the current entity tag or modification date.
bool range_applies(const Request& request, const DavMetaData& meta) {
    auto if_range = request.headers().get("If-Range");
    if (!if_range) return true;
    const auto value = trimmed(*if_range);
    if (value.starts_with('"')) return value == meta.etag();
    auto date = http::parse_http_date(value);
    return date && *date == meta.modified;
}

void add_entity_headers(HeaderMap& headers, const DavMetaData& meta) {
    headers.set("ETag", meta.etag());
    headers.set("Last-Modified", http::format_http_date(meta.modified));
}

std::string last_path_segment(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The first piece of the body (at most a chunk of `length`), read before
// the head goes: a file that cannot be read is answered with its error
// instead of a success head and a body that breaks off. A file that ends
// before it is one whose storage holds less than was listed.
Task<DavResult<Bytes>> first_piece(DavFile& file, ResponseWriter& writer, std::uint64_t length) {
    if (length == 0) co_return Bytes{};
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(length, kReadChunk));
    // Room first, as for every piece below: bytes read for a peer that
    // takes none would otherwise pile up beside what its streams queue.
    auto room = co_await writer.reserve(size);
    if (!room) co_return std::unexpected(DavError::Changed);
    auto chunk = co_await file.read(size);
    if (!chunk) co_return std::unexpected(chunk.error());
    if (chunk->empty()) co_return std::unexpected(DavError::Changed);
    if (chunk->size() > length) chunk->resize(length);
    co_return std::move(*chunk);
}

// Bytes [first, first + length) of the file, read from its disk file in
// large pieces while it has one, then through the file chunk by chunk.
// False when the client went away. The head promised `length` bytes: a
// failed or short read throws, which ends the connection, so that a cut body
// never passes for the whole one. HTTP/2 streams keep to the small chunks,
// which its flow control holds in memory for each stream.
Task<bool> send_body(DavRequest& dav, DavFile& file, std::uint64_t first, std::uint64_t length) {
    ResponseWriter& writer = dav.writer;
    std::uint64_t position = first;
    std::uint64_t left = length;
    const bool from_disk = dav.request.version() != HttpVersion::Http2;
    while (left > 0 && from_disk) {
        auto disk = file.disk_content();
        if (!disk) break;
        auto piece = read_file_piece(disk->fd, position, static_cast<std::size_t>(std::min(left, kDiskPiece)));
        if (!piece) throw std::runtime_error("webdav read failed");
        if (piece->empty()) throw std::runtime_error("webdav read ended early");
        position += piece->size();
        left -= piece->size();
        auto written = co_await writer.write(std::move(*piece));
        if (!written) co_return false;
    }
    if (left > 0 && position != first) {
        auto sought = co_await file.seek(SeekFrom::Start, static_cast<std::int64_t>(position));
        if (!sought) throw std::runtime_error("webdav read failed");
    }
    while (left > 0) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(left, kReadChunk));
        auto room = co_await writer.reserve(size);
        if (!room) co_return false;
        auto chunk = co_await file.read(size);
        if (!chunk) throw std::runtime_error("webdav read failed");
        if (chunk->empty()) throw std::runtime_error("webdav read ended early");
        if (chunk->size() > left) chunk->resize(left);
        left -= chunk->size();
        auto written = co_await writer.write(std::move(*chunk));
        if (!written) co_return false;
    }
    co_return true;
}

}  // namespace

Task<void> handle_get(DavRequest& dav, bool head_only) {
    std::vector<GuardedPath> none;
    auto preconditions = co_await check_preconditions(dav, std::move(none));
    auto meta = co_await dav.fs().metadata(dav.path);
    if (auto refused = preconditions) {
        ResponseHead head;
        head.status = *refused;
        if (*refused == 304 && meta) add_entity_headers(head.headers, *meta);
        co_await dav.writer.respond(std::move(head), {});
        co_return;
    }
    if (!meta) {
        co_await respond_error(dav.writer, meta.error());
        co_return;
    }
    if (meta->is_dir) {
        ResponseHead head;
        head.status = 405;
        head.headers.set("Allow", "OPTIONS, PROPFIND, PROPPATCH, MKCOL, DELETE, COPY, MOVE, LOCK, UNLOCK");
        co_await dav.writer.respond(std::move(head), {});
        co_return;
    }
    const std::uint64_t size = meta->length;
    http::ByteRange range;
    if (auto header = dav.request.headers().get("Range"); header && range_applies(dav.request, *meta)) {
        range = http::evaluate_range(*header, size);
        if (is_backwards_range(*header)) range.kind = http::ByteRange::Kind::Unsatisfiable;
    }
    if (range.kind == http::ByteRange::Kind::Unsatisfiable) {
        ResponseHead head;
        head.status = 416;
        head.headers.set("Content-Range", fmt::format("bytes */{}", size));
        co_await dav.writer.respond(std::move(head), {});
        co_return;
    }
    OpenOptions read_only{.read = true};
    auto file = co_await dav.fs().open(dav.path, read_only);
    if (!file) {
        co_await respond_error(dav.writer, file.error());
        co_return;
    }
    ResponseHead head;
    std::uint64_t first = 0;
    std::uint64_t length = size;
    if (range.kind == http::ByteRange::Kind::Partial) {
        first = range.first;
        length = range.last - range.first + 1;
        head.status = 206;
        head.headers.set("Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, size));
        auto sought = co_await (*file)->seek(SeekFrom::Start, static_cast<std::int64_t>(first));
        if (!sought) {
            co_await respond_error(dav.writer, sought.error());
            co_return;
        }
    }
    head.headers.set("Content-Type", std::string(http::content_type_for(last_path_segment(dav.path))));
    head.headers.set("Content-Length", std::to_string(length));
    head.headers.set("Accept-Ranges", "bytes");
    add_entity_headers(head.headers, *meta);
    Bytes piece;
    if (!head_only) {
        auto read = co_await first_piece(**file, dav.writer, length);
        if (!read) {
            co_await respond_error(dav.writer, read.error());
            co_return;
        }
        piece = std::move(*read);
    }
    auto sent = co_await dav.writer.send_head(std::move(head));
    if (!sent) co_return;
    if (!head_only) {
        const std::uint64_t taken = piece.size();
        if (taken > 0) {
            auto written = co_await dav.writer.write(std::move(piece));
            if (!written) co_return;
        }
        const bool whole = co_await send_body(dav, **file, first + taken, length - taken);
        if (!whole) co_return;
    }
    co_await dav.writer.finish();
}

Task<void> handle_put(DavRequest& dav) {
    // A partial PUT would be taken for the whole content: refuse it.
    if (dav.request.headers().contains("Content-Range")) {
        co_await respond_status(dav.writer, 400);
        co_return;
    }
    auto meta = co_await dav.fs().metadata(dav.path);
    const bool exists = meta.has_value();
    if (!meta && meta.error() != DavError::NotFound) {
        co_await respond_error(dav.writer, meta.error());
        co_return;
    }
    if (exists && meta->is_dir) {
        co_await respond_status(dav.writer, 405);
        co_return;
    }
    std::vector<GuardedPath> guarded{{dav.path, false}};
    if (!exists) {
        auto parent = parent_path(dav.path);
        DavResult<DavMetaData> parent_meta = std::unexpected(DavError::NotFound);
        if (parent) parent_meta = co_await dav.fs().metadata(*parent);
        if (!parent || !parent_meta || !parent_meta->is_dir) {
            co_await respond_status(dav.writer, 409);
            co_return;
        }
        guarded.push_back({*parent, false});
    }
    auto refused = co_await check_preconditions(dav, std::move(guarded));
    if (refused) {
        co_await respond_status(dav.writer, *refused);
        co_return;
    }
    // The body is received whole before the file is touched: one that
    // breaks off must leave the old content, and a new name nothing.
    auto body = co_await dav.fs().begin_put(dav.path);
    if (!body) {
        co_await respond_error(dav.writer, body.error());
        co_return;
    }
    while (true) {
        auto chunk = co_await dav.request.read_chunk();
        if (!chunk) {
            co_await respond_status(dav.writer, 400);
            co_return;
        }
        if (!*chunk) break;
        auto written = co_await (*body)->write(std::move(**chunk));
        if (!written) {
            co_await respond_error(dav.writer, written.error());
            co_return;
        }
    }
    auto committed = co_await (*body)->commit();
    if (!committed) {
        co_await respond_error(dav.writer, committed.error());
        co_return;
    }
    co_await respond_status(dav.writer, exists ? 204 : 201);
}

}  // namespace cloudapi::net::webdav
