/*
 * Routes a batch of changes two ways: directly to the drive sink when drives are to be told, and
 * through one process-wide queue to the file system's listener. The send functions return after
 * both hand-overs, while the announce functions also wait on the notice shared with the drives.
 * The drives must come first, since they read the events that the listener's batch then moves
 * away. The queue and its delivery task start with the first batch that has a listener.
 */
#include "vfs/change_events.hpp"

#include <utility>

#include "kit/channel.hpp"
#include "kit/runtime.hpp"
#include "kit/logging/logging.hpp"
#include "kit/text_forms.hpp"
#include "vfs/drive_change_sink.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::vfs {

using kit::ChannelReceiver;
using kit::Task;
using kit::UnboundedSender;
using kit::debug_quoted;
using kit::main_runtime;
using kit::make_unbounded_channel;

namespace {

// Shares ownership of the listener, so one that is replaced while its batch waits stays alive
// until the batch is delivered.
struct Batch {
    std::shared_ptr<ChangeListener> listener;
    std::vector<ChangeEvent> events;
    bool notify_drives = false;
};

// One task delivers every batch, in the order they were sent: a folder's
// creation is announced before its children's even when two operations
// send them back to back.
Task<void> deliver_in_order(ChannelReceiver<Batch> batches) {
    // The next batch is received only after the last event of this one was awaited, so a slow
    // listener holds up the batches of every file system.
    while (auto batch = co_await batches.receive()) {
        for (auto& event : batch->events) {
            co_await batch->listener->on_change(std::move(event), batch->notify_drives);
        }
    }
}

// Never destroyed: senders on runtime threads may still use it at exit.
const UnboundedSender<Batch>& delivery_queue() {
    // A static initialiser runs once even when several threads send first, so there is a single
    // delivery task, which the order of batches depends on.
    static const auto* queue = [] {
        auto [sender, receiver] = make_unbounded_channel<Batch>();
        main_runtime().spawn(deliver_in_order(std::move(receiver)));
        return new UnboundedSender<Batch>(std::move(sender));
    }();
    return *queue;
}

// Every event to the drives' queues, the notice held by each drive that
// took one; null without drives.
DriveNoticePtr hand_to_drives(const std::vector<ChangeEvent>& events) {
    const auto sink = drive_change_sink();
    if (!sink) return nullptr;
    auto notice = std::make_shared<DriveNotice>();
    for (const ChangeEvent& event : events) (*sink)(event, notice);
    // Comes after the loop, once every event has been offered to the sink with the same notice.
    notice->release();
    return notice;
}

void send_to_listener(VirtualFileSystem& fs, std::vector<ChangeEvent> events, bool notify_drives) {
    // The listener is looked up at sending, not at delivery, so a later change of listener does
    // not redirect this batch.
    auto listener = fs.change_listener.get();
    if (!listener) return;
    delivery_queue().send(Batch{std::move(listener), std::move(events), notify_drives});
}

}  // namespace

ChangeEvent ChangeEvent::created(std::string path, bool is_dir) {
    return ChangeEvent{ChangeKind::Created, std::move(path), {}, is_dir};
}

ChangeEvent ChangeEvent::replaced_file(std::string path) {
    return ChangeEvent{ChangeKind::Created, std::move(path), {}, false, true};
}

ChangeEvent ChangeEvent::deleted(std::string path, bool is_dir) {
    return ChangeEvent{ChangeKind::Deleted, std::move(path), {}, is_dir};
}

ChangeEvent ChangeEvent::renamed(std::string from, std::string to, bool is_dir) {
    return ChangeEvent{ChangeKind::Renamed, std::move(from), std::move(to), is_dir};
}

ChangeEvent ChangeEvent::renamed_over(std::string from, std::string to, bool is_dir) {
    return ChangeEvent{ChangeKind::Renamed, std::move(from), std::move(to), is_dir, true};
}

std::string debug_text(const ChangeEvent& event) {
    const std::string flag = event.is_dir ? "true" : "false";
    switch (event.kind) {
        case ChangeKind::Created:
            return "Created(" + flag + ", " + debug_quoted(event.path) + ")";
        case ChangeKind::Deleted:
            return "Deleted(" + flag + ", " + debug_quoted(event.path) + ")";
        case ChangeKind::Renamed:
            break;
    }
    return "Renamed(" + flag + ", " + debug_quoted(event.path) + ", " +
           debug_quoted(event.new_path) + ")";
}

void set_change_listener(VirtualFileSystem& fs, std::shared_ptr<ChangeListener> listener) {
    fs.change_listener.set(std::move(listener));
}

void send_change_events(VirtualFileSystem& fs, std::vector<ChangeEvent> events,
                        bool notify_drives) {
    if (notify_drives) hand_to_drives(events);
    send_to_listener(fs, std::move(events), notify_drives);
}

void send_change_event(VirtualFileSystem& fs, ChangeEvent event, bool notify_drives) {
    std::vector<ChangeEvent> events;
    events.push_back(std::move(event));
    send_change_events(fs, std::move(events), notify_drives);
}

Task<void> announce_changes(VirtualFileSystem& fs, std::vector<ChangeEvent> events, bool notify_drives) {
    // Stays null when the drives are not to be told or no sink is set; then there is nothing to
    // wait for below.
    const DriveNoticePtr notice = notify_drives ? hand_to_drives(events) : nullptr;
    // Copied now for the log line, because the next call moves the events away; an empty batch
    // gives an empty path.
    const std::string first = events.empty() ? std::string() : events.front().path;
    send_to_listener(fs, std::move(events), notify_drives);
    if (!notice) co_return;
    // Running out of time is only logged: the change itself is already made, so the caller gets no
    // error.
    const bool told = co_await notice->told(kDriveNoticeLimit);
    if (!told) TV_DEBUG("cloudapi::fs", "the drives were not told of the change of {} in time", debug_quoted(first));
}

Task<void> announce_change(VirtualFileSystem& fs, ChangeEvent event, bool notify_drives) {
    std::vector<ChangeEvent> events;
    events.push_back(std::move(event));
    co_await announce_changes(fs, std::move(events), notify_drives);
}

}  // namespace cloudapi::vfs
