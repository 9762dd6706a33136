/*
 * Stands in front of the share's WebDavFs and asks one private check, before an open, a move or a
 * copy, whether the source path leads through a local-folder account to the program's own data
 * folder. A hit ends the call there, as NotFound for an open and as Forbidden for a move or copy;
 * otherwise the arguments go on to the wrapped file system unchanged. The remaining calls are
 * handed over directly. The check looks paths up in its own reference to the tree, so both
 * constructor arguments have to stand for the same tree.
 */
#include "web/dav_share/data_folder_guard.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "storages/apilocalfile.hpp"
#include "vfs/fs_listing.hpp"
#include "web/data_folder_files.hpp"

namespace cloudapi::web::dav_share {

using kit::Task;
using vfs::VirtualFileSystem;
using vfs::find_by_path;

namespace dav = net::webdav;

DataFolderGuard::DataFolderGuard(std::shared_ptr<VirtualFileSystem> fs, std::shared_ptr<WebDavFs> inner)
    : fs_(std::move(fs)), inner_(std::move(inner)) {}

// Maps the path as `inner_` does and looks its entry up in the tree. A path that names nothing, or
// an entry of a storage other than a local folder covering the data folder, gives false, which
// leaves the answer to `inner_`.
Task<bool> DataFolderGuard::reaches_data_folder(std::string path, bool holding) {
    auto entry = co_await find_by_path(*fs_, inner_->map_path(path), false, false);
    if (!entry) co_return false;
    const auto storage = (*entry)->get_api();
    const auto* local = dynamic_cast<const storages::LocalFsAPI*>(storage.get());
    if (!local || !web::covers_data_folder(local->root())) co_return false;
    std::error_code error;
    // The entry's id serves as its disk path. Resolving links and ".." first means that a link
    // lying elsewhere in the account is judged by where it leads.
    const auto disk = std::filesystem::weakly_canonical((*entry)->get_id(), error);
    if (error) co_return false;
    // With a data folder /srv/data, the file /srv/data/x is a hit either way, the folder /srv only
    // with `holding`.
    co_return web::lies_in_data_folder(disk) || (holding && web::covers_data_folder(disk));
}

Task<dav::DavResult<std::unique_ptr<dav::DavFile>>> DataFolderGuard::open(std::string path,
                                                                          dav::OpenOptions options) {
    const bool refused = co_await reaches_data_folder(path, false);
    if (refused) co_return std::unexpected(dav::DavError::NotFound);
    co_return co_await inner_->open(std::move(path), options);
}

Task<dav::DavResult<std::unique_ptr<dav::DavPutBody>>> DataFolderGuard::begin_put(std::string path) {
    return inner_->begin_put(std::move(path));
}

Task<dav::DavResult<std::unique_ptr<dav::DavDirListing>>> DataFolderGuard::read_dir(std::string path) {
    return inner_->read_dir(std::move(path));
}

Task<dav::DavResult<dav::DavMetaData>> DataFolderGuard::metadata(std::string path) {
    return inner_->metadata(std::move(path));
}

Task<dav::DavVoid> DataFolderGuard::create_dir(std::string path) { return inner_->create_dir(std::move(path)); }

Task<dav::DavVoid> DataFolderGuard::remove_dir(std::string path) { return inner_->remove_dir(std::move(path)); }

Task<dav::DavVoid> DataFolderGuard::remove_file(std::string path) { return inner_->remove_file(std::move(path)); }

Task<dav::DavVoid> DataFolderGuard::rename(std::string from, std::string to, bool overwrite) {
    // A move takes along everything below its source, hence `holding`. The check gets a copy of
    // `from`, which the call below still needs.
    const bool refused = co_await reaches_data_folder(from, true);
    if (refused) co_return std::unexpected(dav::DavError::Forbidden);
    co_return co_await inner_->rename(std::move(from), std::move(to), overwrite);
}

Task<dav::DavVoid> DataFolderGuard::copy(std::string from, std::string to, bool overwrite) {
    const bool refused = co_await reaches_data_folder(from, true);
    if (refused) co_return std::unexpected(dav::DavError::Forbidden);
    co_return co_await inner_->copy(std::move(from), std::move(to), overwrite);
}

Task<dav::DavVoid> DataFolderGuard::check_copy(std::string from, std::string to) {
    co_return co_await inner_->check_copy(std::move(from), std::move(to));
}

Task<dav::DavResult<dav::DavQuota>> DataFolderGuard::quota() { return inner_->quota(); }

}  // namespace cloudapi::web::dav_share
