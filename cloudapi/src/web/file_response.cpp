#include "web/file_response.hpp"

#include <cerrno>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include "net/file_read.hpp"
#include "kit/channel.hpp"
#include "kit/runtime.hpp"
#include "net/http/byte_range.hpp"
#include "net/http/http_date.hpp"
#include "web/served_folder.hpp"

namespace cloudapi::web {

using kit::ChannelSender;
using kit::CoreError;
using kit::ErrorKind;
using kit::FacilityError;
using kit::Result;
using kit::Task;
using kit::fail;
using kit::io_error_from_errno;
using kit::make_channel;
using kit::make_error;
using kit::spawn;
using kit::spawn_blocking;
using net::http::ByteRange;
using net::http::evaluate_range;
using net::http::format_http_date;
using net::http::parse_http_date;

namespace {

// The first `size` bytes of the file when the page cache holds them all;
// never waits for the disk (RWF_NOWAIT).
std::optional<std::string> read_cached(int fd, std::size_t size) {
    std::string data;
    bool whole = false;
    data.resize_and_overwrite(size + 1, [&](char* buffer, std::size_t capacity) {
        iovec part{buffer, capacity};
        ssize_t n = ::preadv2(fd, &part, 1, 0, RWF_NOWAIT);
        // One byte more than the size tells that the file did not grow.
        whole = n >= 0 && static_cast<std::size_t>(n) == size;
        return whole ? size : 0;
    });
    if (!whole) {
        return std::nullopt;
    }
    return data;
}

using Chunks = ChannelSender<Result<std::string>>;

// Chunks read in one trip to the blocking pool: fewer thread hand-offs per
// byte, the chunks themselves still 64 KiB.
constexpr std::size_t kChunksPerRead = 4;

// Blocking: up to kChunksPerRead chunks of bytes [pos, end). A short read
// ends the batch early; an empty batch means the file ended.
Result<std::vector<std::string>> read_chunks(int fd, std::uint64_t pos, std::uint64_t end) {
    std::vector<std::string> chunks;
    while (pos < end && chunks.size() < kChunksPerRead) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(end - pos, kFileChunkSize));
        auto chunk = net::read_file_piece(fd, pos, want);
        if (!chunk) {
            return fail(chunk.error());
        }
        if (chunk->empty()) {
            break;
        }
        pos += chunk->size();
        bool short_read = chunk->size() < want;
        chunks.push_back(std::move(*chunk));
        if (short_read) {
            break;
        }
    }
    return chunks;
}

// Reads bytes [pos, end) into `out` ahead of the writer, so that reading the
// disk and writing the socket overlap. Ends after a failed read or a file
// that ended early (sent as an error), or once the receiver is gone.
Task<void> read_ahead(std::shared_ptr<OpenFile> file, std::uint64_t pos, std::uint64_t end,
                      Chunks out) {
    while (pos < end) {
        // A named job: g++ 12 destroys a capturing lambda written inside a
        // co_await expression twice.
        auto job = [file, pos, end] { return read_chunks(file->fd(), pos, end); };
        auto chunks = co_await spawn_blocking(std::move(job));
        if (!chunks || chunks->empty()) {
            Result<std::string> error =
                chunks ? fail(make_error(ErrorKind::UnexpectedEof, "the file ended early"))
                       : fail(chunks.error());
            co_await out.send(std::move(error));
            co_return;
        }
        for (auto& chunk : *chunks) {
            pos += chunk.size();
            Result<std::string> item(std::move(chunk));
            bool sent = co_await out.send(std::move(item));
            if (!sent) {
                co_return;
            }
        }
    }
}

// HTTP/2: bytes [pos, end) read only as the stream has room for them, in
// reads of this many chunks. A stream whose peer reads nothing (a zero
// window, perhaps on a hundred streams at once) holds no more of the file
// than its send buffer; a read ahead of the writer would hold more.
constexpr std::size_t kChunksPerReservedRead = 2;

// Sends bytes [pos, end) of the file, reading each batch once the writer
// has reserved room for it. False when the peer went away; throws when the
// file broke or ended early.
Task<bool> send_reserved(net::ResponseWriter& writer, std::shared_ptr<OpenFile> file, std::uint64_t pos,
                         std::uint64_t end) {
    while (pos < end) {
        auto batch = std::min<std::uint64_t>(end - pos, kChunksPerReservedRead * kFileChunkSize);
        auto room = co_await writer.reserve(static_cast<std::size_t>(batch));
        if (!room) {
            co_return false;
        }
        // A named job: g++ 12 destroys a capturing lambda written inside a
        // co_await expression twice.
        auto job = [file, pos, batch] { return read_chunks(file->fd(), pos, pos + batch); };
        auto chunks = co_await spawn_blocking(std::move(job));
        if (!chunks) {
            throw std::runtime_error("file read failed: " + chunks.error().diagnostic());
        }
        if (chunks->empty()) {
            throw std::runtime_error("file read failed: the file ended early");
        }
        for (auto& chunk : *chunks) {
            pos += chunk.size();
            auto written = co_await writer.write(std::move(chunk));
            if (!written) {
                co_return false;
            }
        }
    }
    co_return true;
}

// The comma-separated entity tags of If-None-Match, compared weakly: "W/"
// is ignored on both sides.
bool none_match_hits(std::string_view header, std::string_view etag) {
    auto strip_weak = [](std::string_view tag) {
        if (tag.starts_with("W/")) {
            tag.remove_prefix(2);
        }
        return tag;
    };
    std::size_t pos = 0;
    while (pos <= header.size()) {
        auto comma = header.find(',', pos);
        if (comma == std::string_view::npos) {
            comma = header.size();
        }
        std::string_view tag = header.substr(pos, comma - pos);
        while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
        while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
        if (tag == "*" || (!tag.empty() && strip_weak(tag) == strip_weak(etag))) {
            return true;
        }
        pos = comma + 1;
    }
    return false;
}

// If-Range: a strong entity tag equal to ours, or exactly our Last-Modified.
bool if_range_holds(std::string_view header, std::string_view etag, std::int64_t mtime) {
    if (header.starts_with("\"")) {
        return header == etag;
    }
    if (header.starts_with("W/")) {
        return false;
    }
    auto date = parse_http_date(header);
    return date && *date == mtime;
}

bool not_modified(const net::Request& request, std::string_view etag, std::int64_t mtime) {
    if (auto none_match = request.headers().get("if-none-match")) {
        return none_match_hits(*none_match, etag);
    }
    if (auto since = request.headers().get("if-modified-since")) {
        auto date = parse_http_date(*since);
        return date && mtime <= *date;
    }
    return false;
}

}  // namespace

OpenFile::OpenFile(int fd, Type type, std::uint64_t size, std::int64_t mtime_seconds)
    : fd_(fd), type_(type), size_(size), mtime_seconds_(mtime_seconds) {}

OpenFile::~OpenFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

Result<std::shared_ptr<OpenFile>> open_local_file(const std::filesystem::path& root,
                                                  const std::filesystem::path& relative,
                                                  bool links) {
    const std::string name = (root / relative).string();
    auto root_fd = served_folder(root);
    if (!root_fd) {
        return fail(std::move(root_fd.error()));
    }
    // O_NONBLOCK: opening a FIFO must not wait for a writer; regular files
    // ignore it.
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (links ? 0 : RESOLVE_NO_SYMLINKS);
    const std::filesystem::path inside = relative.empty() ? std::filesystem::path(".") : relative;
    const int fd = static_cast<int>(::syscall(SYS_openat2, *root_fd, inside.c_str(), &how, sizeof how));
    const int open_errno = errno;
    if (fd < 0) {
        return fail(io_error_from_errno(open_errno, name));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return fail(io_error_from_errno(err, name));
    }
    OpenFile::Type type = S_ISREG(st.st_mode)   ? OpenFile::Type::Regular
                          : S_ISDIR(st.st_mode) ? OpenFile::Type::Directory
                                                : OpenFile::Type::Other;
    return std::make_shared<OpenFile>(fd, type, static_cast<std::uint64_t>(st.st_size),
                                      static_cast<std::int64_t>(st.st_mtim.tv_sec));
}

std::optional<std::string> OpenFile::cached_content() const {
    if (type_ != Type::Regular || size_ > kFileChunkSize) {
        return std::nullopt;
    }
    return read_cached(fd_, static_cast<std::size_t>(size_));
}

bool is_not_found_error(const CoreError& error) {
    const auto* facility = std::get_if<FacilityError>(&error.payload());
    if (!facility) {
        return false;
    }
    switch (facility->code) {
        case ENOENT:
        case ENOTDIR:
        case EACCES:
        case ELOOP:
        case EXDEV:  // the path leads out of its folder
        case ENAMETOOLONG:
            return true;
        default:
            return false;
    }
}

Task<void> send_file(net::Request& request, net::ResponseWriter& writer,
                     std::shared_ptr<OpenFile> file, std::string_view content_type) {
    const std::uint64_t size = file->size();
    const std::int64_t mtime = file->mtime_seconds();
    const std::string etag = fmt::format("\"{:x}-{:x}\"", mtime, size);
    const std::string last_modified = format_http_date(mtime);

    net::ResponseHead head;
    if (not_modified(request, etag, mtime)) {
        head.status = 304;
        head.headers.set("etag", etag);
        head.headers.set("last-modified", last_modified);
        net::Bytes empty;
        co_await writer.respond(std::move(head), std::move(empty));
        co_return;
    }

    ByteRange range;
    if (auto range_header = request.headers().get("range")) {
        auto if_range = request.headers().get("if-range");
        if (!if_range || if_range_holds(*if_range, etag, mtime)) {
            range = evaluate_range(*range_header, size);
        }
    }
    if (range.kind == ByteRange::Kind::Unsatisfiable) {
        head.status = 416;
        head.headers.set("content-range", fmt::format("bytes */{}", size));
        net::Bytes empty;
        co_await writer.respond(std::move(head), std::move(empty));
        co_return;
    }

    std::uint64_t first = 0;
    std::uint64_t length = size;
    head.status = 200;
    head.headers.set("content-type", std::string(content_type));
    head.headers.set("accept-ranges", "bytes");
    head.headers.set("last-modified", last_modified);
    head.headers.set("etag", etag);
    if (range.kind == ByteRange::Kind::Partial) {
        head.status = 206;
        first = range.first;
        length = range.last - range.first + 1;
        head.headers.set("content-range", fmt::format("bytes {}-{}/{}", range.first, range.last, size));
    }
    head.headers.set("content-length", std::to_string(length));

    if (request.method() == "HEAD") {
        net::Bytes empty;
        co_await writer.respond(std::move(head), std::move(empty));
        co_return;
    }
    if (writer.can_write_file()) {
        auto sent = co_await writer.respond_file(std::move(head), file->fd(), first, length);
        if (!sent && sent.error().kind() == ErrorKind::UnexpectedEof) {
            throw std::runtime_error("file read failed: " + sent.error().diagnostic());
        }
        co_return;
    }
    if (auto content = file->cached_content()) {
        content->erase(0, static_cast<std::size_t>(first));
        content->resize(static_cast<std::size_t>(length));
        co_await writer.respond(std::move(head), std::move(*content));
        co_return;
    }
    auto sent = co_await writer.send_head(std::move(head));
    if (!sent) {
        co_return;
    }
    if (request.version() == net::HttpVersion::Http2) {
        const bool sent = co_await send_reserved(writer, file, first, first + length);
        if (sent) {
            co_await writer.finish();
        }
        co_return;
    }
    auto [sender, receiver] = make_channel<Result<std::string>>(kChunksPerRead);
    spawn(read_ahead(file, first, first + length, std::move(sender)));
    for (;;) {
        std::optional<Result<std::string>> chunk = co_await receiver.receive();
        if (!chunk) {
            break;
        }
        if (!*chunk) {
            // The file shrank or broke: the announced length can no longer be
            // met, and a short body must not pass for the whole file.
            throw std::runtime_error("file read failed: " + chunk->error().diagnostic());
        }
        auto written = co_await writer.write(std::move(**chunk));
        if (!written) {
            co_return;
        }
    }
    co_await writer.finish();
}

}  // namespace cloudapi::web
