/*
 * Wraps one row of the file system's handle table as a file with a position. Reading, flushing and
 * lending out the disk file look the handle up again by its number, so once the row is gone they
 * fail or give nothing instead of using a stale entry. Read, write and seek share the one
 * position, and a call that fails leaves it where it was. The destructor can report nothing, so a
 * caller that must know whether its content was taken has to await flush first.
 */
#include "web/dav_share/opened_dav_file.hpp"

#include <algorithm>
#include <span>

#include "storages/apilocalfile/disk_file.hpp"
#include "vfs/entry/close_delete.hpp"
#include "vfs/entry/opened_version.hpp"
#include "vfs/fs/file_handles.hpp"
#include "vfs/fs/write_and_details.hpp"
#include "transfers/queue/add_upload.hpp"
#include "transfers/queue/transfer_queue.hpp"
#include "kit/filetime.hpp"
#include "kit/runtime.hpp"
#include "vfs/virtual_file_system.hpp"
#include "web/dav_share/dav_fs_error.hpp"

namespace cloudapi::web::dav_share {

using kit::FileTime;
using kit::Task;
using kit::kUnixEpochFileTime;
using kit::main_runtime;
using kit::system_time_to_unix_secs;
using transfers::queue::add_upload_task_and_save;
using transfers::queue::transfer_queue;
using vfs::VirtualFileSystem;
using vfs::entry::Entry;
using vfs::entry::EntryAttr;
using vfs::entry::EntryPtr;
using vfs::entry::flush_entry_file;
using vfs::entry::read_opened_version_to;
using vfs::fs::close_file_handle;
using vfs::fs::find_entry_by_fh;
using vfs::fs::write_by_fh;

namespace {

using net::webdav::DavError;
using net::webdav::DavResult;
using net::webdav::DavVoid;

std::int64_t unix_seconds(FileTime time) { return static_cast<std::int64_t>(system_time_to_unix_secs(time)); }

// Times before 1970 count as 1970, as for the seconds.
std::uint64_t unix_microseconds(FileTime time) {
    // The difference counts units of 100 ns, so ten make a microsecond: 25 units after the epoch
    // give 2. An earlier time would otherwise come out as a huge unsigned number.
    return time > kUnixEpochFileTime ? (time - kUnixEpochFileTime) / 10 : 0;
}

// Takes the file system by value, so the coroutine's own share keeps it alive after the file
// object is gone. The outcome of the close is dropped, as nobody is left to hear it.
Task<void> close_in_background(std::shared_ptr<VirtualFileSystem> fs, std::uint64_t fh) {
    co_await close_file_handle(*fs, fh, 0, true);
}

}  // namespace

// The three times come from a single copy of the attributes, so they belong together; the size is
// asked of the entry separately.
net::webdav::DavMetaData metadata_of(const Entry& entry) {
    const EntryAttr attr = entry.get_attr();
    net::webdav::DavMetaData meta;
    meta.length = entry.get_size();
    meta.modified = unix_seconds(attr.write_time);
    meta.modified_us = unix_microseconds(attr.write_time);
    meta.accessed = unix_seconds(attr.access_time);
    meta.created = unix_seconds(attr.create_time);
    meta.is_dir = entry.is_dir();
    return meta;
}

// The metadata is read through entry_, since the parameter has been moved from by then. This
// relies on entry_ being declared before opened_meta_ in the class.
OpenedDavFile::OpenedDavFile(std::shared_ptr<VirtualFileSystem> fs, std::uint64_t fh, EntryPtr entry)
    : fs_(std::move(fs)), fh_(fh), entry_(std::move(entry)), opened_meta_(metadata_of(*entry_)) {}

// A destructor cannot await, so the close is handed to the main runtime with copies of what it
// needs and nothing of this object.
OpenedDavFile::~OpenedDavFile() { main_runtime().spawn(close_in_background(fs_, fh_)); }

// Stays as it was at the opening: writes through this handle do not show here, while a seek from
// the end asks the entry for its size anew.
net::webdav::DavMetaData OpenedDavFile::metadata() const { return opened_meta_; }

std::optional<net::webdav::DiskContent> OpenedDavFile::disk_content() const {
    auto row = find_entry_by_fh(*fs_, fh_);
    if (!row) return std::nullopt;
    auto handle = storages::apilocalfile::disk_file_of(*row->entry, fh_);
    if (!handle) return std::nullopt;
    // The number is given out together with the handle it came from, so whoever keeps the
    // DiskContent keeps that handle too.
    const int fd = handle->fd();
    return net::webdav::DiskContent{fd, std::move(handle)};
}

Task<DavVoid> OpenedDavFile::write(net::Bytes data) {
    // The span only points into data, which lives in the coroutine's frame until the write has
    // been awaited.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    auto written = co_await write_by_fh(*fs_, fh_, bytes, current_position_);
    if (!written) co_return std::unexpected(to_dav_fs_error(std::move(written.error())));
    current_position_ += *written;
    co_return DavVoid{};
}

Task<DavResult<net::Bytes>> OpenedDavFile::read(std::size_t count) {
    auto row = find_entry_by_fh(*fs_, fh_);
    if (!row) co_return std::unexpected(to_dav_fs_error(std::move(row.error())));
    // The read writes every byte it counts; the rest is cut off below.
    net::Bytes buffer;
    // Gives the buffer its full length without first filling it with zeros.
    buffer.resize_and_overwrite(count, [](char*, std::size_t n) { return n; });
    const std::span<std::uint8_t> dest(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size());
    auto read = co_await read_opened_version_to(*row, fh_, current_position_, dest);
    if (!read) co_return std::unexpected(to_dav_fs_error(std::move(read.error())));
    // With 65536 bytes asked for and 100 read, the buffer shrinks to 100 and the position moves by
    // 100. A read of nothing gives an empty buffer and leaves the position alone.
    buffer.resize(std::min<std::size_t>(*read, count));
    current_position_ += buffer.size();
    co_return buffer;
}

Task<DavResult<std::uint64_t>> OpenedDavFile::seek(net::webdav::SeekFrom from, std::int64_t offset) {
    std::int64_t base = 0;
    switch (from) {
        case net::webdav::SeekFrom::Start: base = 0; break;
        case net::webdav::SeekFrom::End: base = static_cast<std::int64_t>(entry_->get_size()); break;
        case net::webdav::SeekFrom::Current: base = static_cast<std::int64_t>(current_position_); break;
    }
    // A position before the start of the file names no byte.
    if (offset < 0 && -offset > base) co_return std::unexpected(DavError::GeneralFailure);
    // With a size of 1000, an offset of -200 from the end gives 800. A position past the end is
    // accepted here, as only the start is checked.
    current_position_ = static_cast<std::uint64_t>(base + offset);
    co_return current_position_;
}

Task<DavVoid> OpenedDavFile::flush() {
    auto row = find_entry_by_fh(*fs_, fh_);
    if (!row) co_return std::unexpected(to_dav_fs_error(std::move(row.error())));
    // An error means the flush failed; the value on success decides whether an upload is queued,
    // and without one the answer is success at once.
    auto flushed = co_await flush_entry_file(*row->entry, fh_);
    if (!flushed) co_return std::unexpected(to_dav_fs_error(std::move(flushed.error())));
    // The upload record is on disk before the client hears of success.
    if (*flushed) {
        auto recorded = co_await add_upload_task_and_save(transfer_queue(), row->entry, row->process, false);
        if (!recorded) co_return std::unexpected(to_dav_fs_error(std::move(recorded.error())));
    }
    co_return DavVoid{};
}

}  // namespace cloudapi::web::dav_share
