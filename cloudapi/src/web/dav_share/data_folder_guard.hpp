// The share's file system with the data folder's own files kept out of
// reach: through an account of a local folder that covers the data folder,
// opening one of its files answers as if it were not there, and a COPY or
// MOVE that would carry one out (the file, or a folder that holds the data
// folder) is refused.
#pragma once

#include <memory>
#include <string>

#include "net/webdav/dav_fs.hpp"
#include "vfs/virtual_file_system.hpp"
#include "web/dav_share/webdav_fs.hpp"

namespace cloudapi::web::dav_share {

using kit::Task;
using vfs::VirtualFileSystem;

class DataFolderGuard final : public net::webdav::DavFileSystem {
public:
    DataFolderGuard(std::shared_ptr<VirtualFileSystem> fs, std::shared_ptr<WebDavFs> inner);

    Task<net::webdav::DavResult<std::unique_ptr<net::webdav::DavFile>>> open(
        std::string path, net::webdav::OpenOptions options) override;
    Task<net::webdav::DavResult<std::unique_ptr<net::webdav::DavPutBody>>> begin_put(std::string path) override;
    Task<net::webdav::DavResult<std::unique_ptr<net::webdav::DavDirListing>>> read_dir(std::string path) override;
    Task<net::webdav::DavResult<net::webdav::DavMetaData>> metadata(std::string path) override;
    Task<net::webdav::DavVoid> create_dir(std::string path) override;
    Task<net::webdav::DavVoid> remove_dir(std::string path) override;
    Task<net::webdav::DavVoid> remove_file(std::string path) override;
    Task<net::webdav::DavVoid> rename(std::string from, std::string to, bool overwrite) override;
    Task<net::webdav::DavVoid> copy(std::string from, std::string to, bool overwrite) override;
    Task<net::webdav::DavVoid> check_copy(std::string from, std::string to) override;
    Task<net::webdav::DavResult<net::webdav::DavQuota>> quota() override;

private:
    // Whether the engine path names a local-folder file in the data folder
    // or, with `holding`, a local folder that holds the data folder.
    Task<bool> reaches_data_folder(std::string path, bool holding);

    std::shared_ptr<VirtualFileSystem> fs_;
    std::shared_ptr<WebDavFs> inner_;
};

}  // namespace cloudapi::web::dav_share
