// A file opened through the WebDAV share: a row of the file system's
// handle table under the "WebDAV Client" process, with a position. Reads go
// through the entry's read (or straight from the disk file of a
// local-folder account), writes into its local temporary file; a flush
// of a changed file queues its upload; dropping the object closes the
// handle on a task of its own, without waiting for it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vfs/entry/entry.hpp"
#include "vfs/fs/process_info.hpp"
#include "net/webdav/dav_fs.hpp"

namespace cloudapi::vfs {
class VirtualFileSystem;
}  // namespace cloudapi::vfs

namespace cloudapi::web::dav_share {

using kit::Task;
using vfs::VirtualFileSystem;
using vfs::entry::Entry;
using vfs::entry::EntryPtr;

}

namespace cloudapi::web::dav_share {

// The metadata of an entry as the engine sees it; times before 1970 read
// as 1970-01-01 00:00:00 UTC.
net::webdav::DavMetaData metadata_of(const Entry& entry);

class OpenedDavFile final : public net::webdav::DavFile {
public:
    OpenedDavFile(std::shared_ptr<VirtualFileSystem> fs, std::uint64_t fh, EntryPtr entry);
    ~OpenedDavFile() override;
    OpenedDavFile(const OpenedDavFile&) = delete;
    OpenedDavFile& operator=(const OpenedDavFile&) = delete;

    net::webdav::DavMetaData metadata() const override;
    // A file of a local-folder account with nothing newer than its disk
    // content.
    std::optional<net::webdav::DiskContent> disk_content() const override;
    Task<net::webdav::DavVoid> write(net::Bytes data) override;
    Task<net::webdav::DavResult<net::Bytes>> read(std::size_t count) override;
    Task<net::webdav::DavResult<std::uint64_t>> seek(net::webdav::SeekFrom from,
                                                     std::int64_t offset) override;
    Task<net::webdav::DavVoid> flush() override;

    std::uint64_t fh() const { return fh_; }
    std::uint64_t current_position() const { return current_position_; }

private:
    std::shared_ptr<VirtualFileSystem> fs_;
    std::uint64_t fh_;
    std::uint64_t current_position_ = 0;
    EntryPtr entry_;
    net::webdav::DavMetaData opened_meta_;
};

}  // namespace cloudapi::web::dav_share
