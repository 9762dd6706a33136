// The upload queue as the entries see it: the uploads of locally written
// files, keyed by virtual path, each with its entry. Entries drop the
// uploads of a file written again, store resumable-upload state with them,
// and follow deletes and renames of their paths; a deleted file's upload
// is cancelled and finished without success.
//
// The queue keeps its records in memory; running the uploads and keeping
// the records on disk belong to the transfer queue itself.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entry.hpp"
#include "util/cell.hpp"
#include "util/task.hpp"
#include "util/vpath.hpp"

namespace cloudapi {

struct QueuedUpload {
    EntryPtr entry;
    // The storage's resumable-upload state, as the entry last saved it.
    std::optional<std::string> upload_info;
};

class TransferQueue {
public:
    TransferQueue() = default;
    TransferQueue(const TransferQueue&) = delete;
    TransferQueue& operator=(const TransferQueue&) = delete;

    // Queues the upload of the entry under its path, replacing an upload of
    // the same path.
    void add(std::string_view path, EntryPtr entry);
    std::optional<QueuedUpload> find(std::string_view path) const;
    std::vector<std::string> paths() const;

    // Drops every upload of an entry with this id.
    void remove_transfer_task(std::string_view entry_id);
    // Copies the entry's upload state into the upload of the entry with this id.
    void update_upload_info_in_db(std::string_view entry_id);
    // Cancels the upload of a deleted path and finishes it as deleted.
    Task<void> on_deleted(std::string path);
    // Moves the upload of the old path to the new path.
    void on_renamed(std::string_view old_path, std::string_view new_path);

private:
    Cell<std::map<VPath, QueuedUpload>> uploads_;
};

// The process-wide upload queue.
TransferQueue& transfer_queue();

}  // namespace cloudapi
