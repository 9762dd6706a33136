// Where the changes of the tree reach the mounted drives: the mount table
// sets the sink of its drives' queues; every change that did not come from
// a drive itself is handed to it as it is announced (vfs/change_events.hpp),
// with the notice that tells back once each drive has told its kernel.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "kit/async_event.hpp"
#include "kit/task.hpp"
#include "vfs/change_events.hpp"

namespace cloudapi::vfs {

using kit::Task;

// How far one announcement has come: each drive that queued one of its
// changes holds it until it has told its kernel (dropping the cached
// entries); the announcer's own hold goes once every drive had its turn.
class DriveNotice {
public:
    DriveNotice() = default;
    DriveNotice(const DriveNotice&) = delete;
    DriveNotice& operator=(const DriveNotice&) = delete;

    void hold() { pending_.fetch_add(1, std::memory_order_relaxed); }
    void release() {
        if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) told_.set();
    }
    // Waits until every hold is released, at most `limit`: whether they were.
    Task<bool> told(std::chrono::milliseconds limit);

private:
    std::atomic<int> pending_{1};
    kit::AsyncEvent told_;
};

using DriveNoticePtr = std::shared_ptr<DriveNotice>;

// Appends a copy of the event to the pending-change queue of every mounted
// drive whose mount covers a path of the event, each holding `notice`
// until it has sent it.
using DriveChangeSink = std::function<void(const ChangeEvent& event, const DriveNoticePtr& notice)>;

// The mount manager gives its drives' queues (empty: none).
void set_drive_change_sink(DriveChangeSink sink);

// The sink set last, or null.
std::shared_ptr<const DriveChangeSink> drive_change_sink();

}  // namespace cloudapi::vfs
