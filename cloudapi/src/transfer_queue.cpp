/*
 * Keeps the queued uploads in one map from virtual path to entry and saved upload state. Access to
 * the map goes through the cell's with_read and with_write, and lookups hand out copies, so
 * callers hold no reference into it. Deletes and renames find an upload by its path, while
 * dropping uploads and saving their state go by entry id and scan the whole map.
 */
#include "transfer_queue.hpp"

#include <utility>

#include "entry/upload_completed.hpp"
#include "logging.hpp"

namespace cloudapi {

namespace {

constexpr const char* kLogTarget = "cloudapi::transfers";

}  // namespace

void TransferQueue::add(std::string_view path, EntryPtr entry) {
    uploads_.with_write([&](std::map<VPath, QueuedUpload>& all) {
        // A replaced upload loses its saved state too: the new record starts with none.
        all.insert_or_assign(VPath(path), QueuedUpload{std::move(entry), std::nullopt});
    });
}

std::optional<QueuedUpload> TransferQueue::find(std::string_view path) const {
    return uploads_.with_read([&](const std::map<VPath, QueuedUpload>& all) -> std::optional<QueuedUpload> {
        const auto it = all.find(VPath(path));
        if (it == all.end()) return std::nullopt;
        return it->second;
    });
}

std::vector<std::string> TransferQueue::paths() const {
    return uploads_.with_read([](const std::map<VPath, QueuedUpload>& all) {
        std::vector<std::string> out;
        for (const auto& [path, upload] : all) out.push_back(path.str());
        return out;
    });
}

void TransferQueue::remove_transfer_task(std::string_view entry_id) {
    // Declared outside the write so that the removed entries are released only after it has ended.
    std::vector<QueuedUpload> dropped;
    uploads_.with_write([&](std::map<VPath, QueuedUpload>& all) {
        for (auto it = all.begin(); it != all.end();) {
            if (it->second.entry->get_id() == entry_id) {
                dropped.push_back(std::move(it->second));
                it = all.erase(it);
            } else {
                ++it;
            }
        }
    });
}

void TransferQueue::update_upload_info_in_db(std::string_view entry_id) {
    uploads_.with_write([&](std::map<VPath, QueuedUpload>& all) {
        for (auto& [path, upload] : all) {
            if (upload.entry->get_id() == entry_id) {
                // The state comes from the queue's own entry, and a later change of it isn't seen
                // here until the next call.
                upload.upload_info = upload.entry->get_upload_info_string();
            }
        }
    });
}

Task<void> TransferQueue::on_deleted(std::string path) {
    TV_INFO(kLogTarget, "transfer_task on_deleted {}", path);
    // The record is taken out inside the write and finished after it, so nothing is awaited while
    // the map is held. A second call for the same path finds no record and does nothing.
    std::optional<QueuedUpload> cancelled;
    uploads_.with_write([&](std::map<VPath, QueuedUpload>& all) {
        const auto it = all.find(VPath(path));
        if (it == all.end()) return;
        cancelled = std::move(it->second);
        all.erase(it);
    });
    if (!cancelled) co_return;
    co_await on_upload_completed(*cancelled->entry, UploadEnd::Deleted);
}

void TransferQueue::on_renamed(std::string_view old_path, std::string_view new_path) {
    TV_INFO(kLogTarget, "on_renamed from {} to {}", old_path, new_path);
    uploads_.with_write([&](std::map<VPath, QueuedUpload>& all) {
        // Extracting the node lets its key be changed without copying the record. An upload
        // already at the new path is replaced, and an unknown old path leaves the map as it was.
        auto node = all.extract(VPath(old_path));
        if (node.empty()) return;
        node.key() = VPath(new_path);
        all.insert_or_assign(node.key(), std::move(node.mapped()));
    });
}

TransferQueue& transfer_queue() {
    static TransferQueue queue;
    return queue;
}

}  // namespace cloudapi
