// Change events of the virtual tree (a file or folder created, deleted or
// renamed), handed to the one registered listener (the drive adapter's
// notifier, the API's event stream) together with the event flag of the
// operation that caused them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cloudapi {

enum class ChangeKind : std::uint8_t { Created, Deleted, Renamed };

struct ChangeEvent {
    ChangeKind kind = ChangeKind::Created;
    std::string path;
    // The new path of a Renamed event; empty otherwise.
    std::string new_path;
    bool is_folder = false;

    bool operator==(const ChangeEvent&) const = default;
};

using ChangeListener = std::function<void(std::vector<ChangeEvent> batch, bool event_flag)>;

// Replaces the listener; an empty function unregisters it.
void set_change_listener(ChangeListener listener);

// Hands a batch of one event, with the flag, to the listener on a new task;
// dropped when no listener is registered.
void send_change_event(ChangeEvent event, bool event_flag);

}  // namespace cloudapi
