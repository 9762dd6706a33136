// Change notifications of a volume: the change dispatcher appends the
// changes that concern the volume to its queue; the volume's timer drains
// the queue every 500 ms into host notifications, so programs watching the
// mount see files appear, go and move.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vfs/change_events.hpp"
#include "drives/drive_context.hpp"
#include "drives/fuse_host/file_system.hpp"

namespace cloudapi::drives {

using vfs::ChangeEvent;

// One notification to send: filter, action and virtual path.
struct NotifyItem {
    std::uint32_t filter = 0;
    std::uint32_t action = 0;
    std::string path;

    bool operator==(const NotifyItem&) const = default;
};

// The items of one change, in the order they are sent.
std::vector<NotifyItem> notify_items(const ChangeEvent& event);

// Appends a copy of the event when one of its paths lies under the
// volume's source path, holding `notice` (when given) until it is sent;
// whether it did.
bool queue_change(DriveContext& drive, const ChangeEvent& event, const vfs::DriveNoticePtr& notice = nullptr);

// One tick (the volume's timer runs it every 500 ms, and at once when a
// change is queued): once notification could begin, drains the volume's
// queue, notifies each item whose path lies under the source path, then
// releases the notices of what it sent; a begin that times out leaves the
// queue for the next tick.
void notify_timer_callback(fuse_host::FileSystem* fs);

}  // namespace cloudapi::drives
