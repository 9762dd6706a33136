#include "storages/aliyundrive_open/upload_state.hpp"

#include "transfers/queue/transfer_queue.hpp"

namespace cloudapi::storages::aliyundrive_open {

using transfers::queue::transfer_queue;
using vfs::entry::Entry;
using vfs::entry::TextCell;

void drop_upload_state(const Entry& entry) {
    Entry target = entry;
    target.clear_optional_text(TextCell::UploadInfo);
    // The record takes the entry's cell as it is now: no upload at all,
    // never an empty text that the next run would fail to decode.
    transfer_queue().update_upload_info_in_db(target.get_id());
}

}  // namespace cloudapi::storages::aliyundrive_open
