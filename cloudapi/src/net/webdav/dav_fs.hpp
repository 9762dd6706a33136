// The file-system side of the WebDAV engine: what a backend offers the
// engine (paths, metadata, listings, folder and file changes, quota) and the
// opened file the engine reads from and writes to. The engine speaks the
// protocol; a backend knows nothing of HTTP.
//
// Paths are the request path below the engine's prefix, percent-decoded,
// always starting with "/"; a collection's path may end with "/".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_message.hpp"
#include "kit/task.hpp"

namespace cloudapi::net::webdav {

using kit::Task;

// What went wrong, as far as the protocol cares.
enum class DavError : std::uint8_t {
    NotImplemented,
    GeneralFailure,
    Exists,
    NotFound,
    Forbidden,
    InsufficientStorage,
    PathTooLong,
    // A name the storage cannot hold (400).
    NameTooLong,
    // The destination's name is taken and was not to be overwritten (412).
    Taken,
    // The storage holds other content than was listed, read it again (503).
    Changed,
    // The storage cannot be reached (502), or did not answer in time (504).
    Unreachable,
    NoAnswer,
};

template <class T>
using DavResult = std::expected<T, DavError>;
using DavVoid = DavResult<void>;

// The HTTP status a failure is answered with.
std::uint16_t status_of(DavError error);

struct DavMetaData {
    std::uint64_t length = 0;
    // Seconds since 1970-01-01 UTC (Last-Modified and the date conditions).
    std::int64_t modified = 0;
    // The same time in microseconds since 1970-01-01 UTC, for the entity
    // tag: two changes of one length within a second still differ.
    std::uint64_t modified_us = 0;
    std::int64_t created = 0;
    std::int64_t accessed = 0;
    bool is_dir = false;
    // A resource that is never moved, copied onto or deleted (an account's
    // top folder), as the share's top is not.
    bool fixed = false;

    // A strong entity tag, quoted: the modification time in microseconds in
    // lower-case hex, preceded by the length in hex and "-" for a file longer
    // than 0 (folders and empty files: the time alone). The same content read
    // twice gives the same tag.
    std::string etag() const;
};

struct DavDirEntry {
    std::string name;
    DavMetaData meta;
};

// The children of a folder, handed out one at a time: PROPFIND makes each
// child's response only once the client can take it, so a listing that
// makes each DavDirEntry from records it shares with other readers holds no
// copy of a large folder for a slow client.
class DavDirListing {
public:
    virtual ~DavDirListing() = default;
    // The next child; none after the last.
    virtual std::optional<DavDirEntry> next() = 0;
};

struct OpenOptions {
    bool read = false;
    bool write = false;
    bool append = false;
    bool truncate = false;
    bool create = false;
    bool create_new = false;
    // The size the client announced, when it did.
    std::optional<std::uint64_t> size = std::nullopt;
};

enum class SeekFrom : std::uint8_t { Start, End, Current };

// A descriptor of a local file whose bytes are the opened file's content,
// and what keeps it open while it is used.
struct DiskContent {
    int fd = -1;
    std::shared_ptr<const void> keep_open;
};

// An opened file. Used by one request at a time; dropping it releases the
// file (without waiting for the release to end).
class DavFile {
public:
    virtual ~DavFile() = default;

    // The local file holding the content as it is now, when the bytes may be
    // sent from it unchanged; empty when they must be read. It can change
    // between two calls (a write may begin meanwhile).
    virtual std::optional<DiskContent> disk_content() const { return std::nullopt; }

    virtual DavMetaData metadata() const = 0;
    // Writes at the current position, which moves past the bytes.
    virtual Task<DavVoid> write(Bytes data) = 0;
    // Up to `count` bytes from the current position, which moves past them;
    // empty at the end of the file.
    virtual Task<DavResult<Bytes>> read(std::size_t count) = 0;
    // The new position.
    virtual Task<DavResult<std::uint64_t>> seek(SeekFrom from, std::int64_t offset) = 0;
    // Hands what was written on to where it is kept.
    virtual Task<DavVoid> flush() = 0;
};

// The body of a PUT on its way in, kept apart from the file it is meant for
// until all of it has arrived: a body that breaks off (the client gone, a
// time-out, a short body, a full disk) leaves the file as it was. Dropped
// without commit(), it leaves no trace and changes nothing.
class DavPutBody {
public:
    virtual ~DavPutBody() = default;

    // Appends the next piece of the body.
    virtual Task<DavVoid> write(Bytes data) = 0;
    // Makes the whole body the file's content, creating the file when it
    // does not exist; called once, after the last write.
    virtual Task<DavVoid> commit() = 0;
};

struct DavQuota {
    std::uint64_t used = 0;
    std::optional<std::uint64_t> total;
};

class DavFileSystem {
public:
    virtual ~DavFileSystem() = default;

    virtual Task<DavResult<std::unique_ptr<DavFile>>> open(std::string path, OpenOptions options) = 0;
    // Where the body of a PUT to `path` is received.
    virtual Task<DavResult<std::unique_ptr<DavPutBody>>> begin_put(std::string path) = 0;
    virtual Task<DavResult<std::unique_ptr<DavDirListing>>> read_dir(std::string path) = 0;
    virtual Task<DavResult<DavMetaData>> metadata(std::string path) = 0;
    // The metadata as the storage holds it now, for a change made on a
    // condition: a backend whose storage others also write asks it again
    // first instead of answering from what it listed before.
    virtual Task<DavResult<DavMetaData>> fresh_metadata(std::string path) {
        co_return co_await metadata(std::move(path));
    }
    virtual Task<DavVoid> create_dir(std::string path) = 0;
    // A new, empty folder in place of what is at `path` (a folder copied
    // alone onto it), which stays until the new folder is made: a create
    // that fails leaves it as it was.
    virtual Task<DavVoid> replace_with_dir(std::string path) = 0;
    virtual Task<DavVoid> remove_dir(std::string path) = 0;
    virtual Task<DavVoid> remove_file(std::string path) = 0;
    // Both as one change that replaces what is at `to` (a folder with its
    // members) only once the moved or copied resource is there, when
    // `overwrite`; without it a taken `to` is refused.
    virtual Task<DavVoid> rename(std::string from, std::string to, bool overwrite) = 0;
    virtual Task<DavVoid> copy(std::string from, std::string to, bool overwrite) = 0;
    // Whether copy() would refuse the pair outright.
    virtual Task<DavVoid> check_copy(std::string /*from*/, std::string /*to*/) { co_return DavVoid{}; }
    virtual Task<DavResult<DavQuota>> quota() = 0;
};

}  // namespace cloudapi::net::webdav
