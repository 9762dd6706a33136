/*
 * Hands the file tree the upload queue and the download source it calls into.
 */
#include "transfers/file_tree_links.hpp"

#include "transfers/download/tree_download_source.hpp"
#include "transfers/queue/tree_upload_queue.hpp"
#include "vfs/entry/download_source.hpp"
#include "vfs/upload_queue.hpp"

namespace cloudapi::transfers {

using download::TreeDownloadSource;
using queue::TreeUploadQueue;
using vfs::set_upload_queue;
using vfs::entry::set_download_source;

void link_file_tree_to_transfers() {
    // Static, because the tree is given references that must outlive this call; a second call
    // passes the same two objects.
    static TreeUploadQueue queue;
    static TreeDownloadSource downloads;
    set_upload_queue(queue);
    set_download_source(downloads);
}

}  // namespace cloudapi::transfers
