/*
 * Builds change events, renders them as text and passes them to the listener held by a
 * VirtualFileSystem. A single event is wrapped into a batch of one; a batch goes to a spawned
 * task, which awaits the listener for one event after another, so the events of a batch arrive in
 * order.
 */
#include "change_events.hpp"

#include <utility>

#include "util/runtime.hpp"
#include "util/text_forms.hpp"
#include "virtual_file_system.hpp"

namespace cloudapi {

namespace {

// The parameters are taken by value because a coroutine can outlive its caller's frame, where
// references would dangle after a suspension. The shared_ptr keeps the listener alive until the
// last event, even if it is replaced meanwhile.
Task<void> deliver(std::shared_ptr<ChangeListener> listener, std::vector<ChangeEvent> events,
                   bool notify_drives) {
    for (auto& event : events) co_await listener->on_change(std::move(event), notify_drives);
}

}  // namespace

ChangeEvent ChangeEvent::created(std::string path, bool is_dir) {
    return ChangeEvent{ChangeKind::Created, std::move(path), {}, is_dir};
}

ChangeEvent ChangeEvent::deleted(std::string path, bool is_dir) {
    return ChangeEvent{ChangeKind::Deleted, std::move(path), {}, is_dir};
}

ChangeEvent ChangeEvent::renamed(std::string from, std::string to, bool is_dir) {
    return ChangeEvent{ChangeKind::Renamed, std::move(from), std::move(to), is_dir};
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
    // Read once, so the whole batch goes to the same listener.
    auto listener = fs.change_listener.get();
    if (!listener) return;
    spawn(deliver(std::move(listener), std::move(events), notify_drives));
}

void send_change_event(VirtualFileSystem& fs, ChangeEvent event, bool notify_drives) {
    std::vector<ChangeEvent> events;
    events.push_back(std::move(event));
    send_change_events(fs, std::move(events), notify_drives);
}

}  // namespace cloudapi
