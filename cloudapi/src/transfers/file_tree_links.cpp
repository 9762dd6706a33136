#include "transfers/file_tree_links.hpp"

#include "transfers/queue/tree_upload_queue.hpp"
#include "vfs/upload_queue.hpp"

namespace cloudapi {

void link_file_tree_to_transfers() {
    static TreeUploadQueue queue;
    set_upload_queue(queue);
}

}  // namespace cloudapi
