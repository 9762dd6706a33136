// The file-system backend of the WebDAV share: every engine call becomes an
// operation of the virtual file system for the "WebDAV Client" process, so
// WebDAV work shows in the operation log and the handle table like the
// drive's, and its changes take the same cache, queue and upload paths.
#pragma once

#include <memory>
#include <string>

#include "net/webdav/dav_fs.hpp"
#include "vfs/entry/entry.hpp"

namespace cloudapi::vfs {
class VirtualFileSystem;
}  // namespace cloudapi::vfs

namespace cloudapi::web::dav_share {

using kit::Result;
using kit::Task;
using kit::VoidResult;
using vfs::VirtualFileSystem;
using vfs::entry::EntryPtr;

}

namespace cloudapi::web::dav_share {

class OpenedDavFile;
class StagingFile;

class WebDavFs final : public net::webdav::DavFileSystem {
public:
    // `root`: the folder of the virtual tree shown as the share's top;
    // `read_only`: every change is refused.
    WebDavFs(std::shared_ptr<VirtualFileSystem> fs, std::string root, bool read_only);

    // The full virtual path of an engine path: one trailing "/" and the
    // leading "/" dropped, the rest appended to the root as it is (names
    // are looked up and refused as vfs/entry/name_rule.hpp says).
    std::string map_path(std::string_view dav_path) const;

    Task<net::webdav::DavResult<std::unique_ptr<net::webdav::DavFile>>> open(
        std::string path, net::webdav::OpenOptions options) override;
    Task<net::webdav::DavResult<std::unique_ptr<net::webdav::DavPutBody>>> begin_put(std::string path) override;
    Task<net::webdav::DavResult<std::unique_ptr<net::webdav::DavDirListing>>> read_dir(std::string path) override;
    Task<net::webdav::DavResult<net::webdav::DavMetaData>> metadata(std::string path) override;
    // On an account others also write (a cloud account, not a local
    // folder), the folder is listed again first, unless the file holds
    // content written here that is still to be uploaded (then it is newer
    // than the storage's).
    Task<net::webdav::DavResult<net::webdav::DavMetaData>> fresh_metadata(std::string path) override;
    Task<net::webdav::DavVoid> create_dir(std::string path) override;
    Task<net::webdav::DavVoid> replace_with_dir(std::string path) override;
    Task<net::webdav::DavVoid> remove_dir(std::string path) override;
    Task<net::webdav::DavVoid> remove_file(std::string path) override;
    Task<net::webdav::DavVoid> rename(std::string from, std::string to, bool overwrite) override;
    Task<net::webdav::DavVoid> copy(std::string from, std::string to, bool overwrite) override;
    Task<net::webdav::DavVoid> check_copy(std::string from, std::string to) override;
    Task<net::webdav::DavResult<net::webdav::DavQuota>> quota() override;

    // Makes the staged body the content of the file at `path`: the file (made
    // when missing) is opened, cut and written from the staging file, and its
    // upload queued by the flush. The same entry keeps its path, locks and
    // properties. A new file whose writing fails is removed again.
    Task<net::webdav::DavVoid> replace_content(std::string path, std::shared_ptr<StagingFile> staged);

private:
    struct OpenedTarget {
        std::unique_ptr<OpenedDavFile> file;
        EntryPtr entry;
        // Made by this open.
        bool created = false;
    };
    Task<net::webdav::DavResult<OpenedTarget>> open_target(std::string path, net::webdav::OpenOptions options);
    // What a copy from `from` to `to` (mapped paths) takes, once it is known
    // to be possible.
    struct CopyPlan {
        std::string dest_folder;
        std::string landing;  // where the copy appears before its rename
        EntryPtr dest;
        EntryPtr source;
        bool server_side = false;
    };
    Task<Result<CopyPlan>> plan_copy(const std::string& from, const std::string& to);
    Task<VoidResult> copy_entry(std::string from, std::string to, bool overwrite);

    std::shared_ptr<VirtualFileSystem> fs_;
    std::string root_;
    bool read_only_;
};

}  // namespace cloudapi::web::dav_share
