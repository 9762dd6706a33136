// Change events of the virtual tree (an entry created, deleted or renamed)
// and the one listener that start-up registers with the file system. A
// sender hands a batch over and returns at once: a detached task gives the
// listener the events one at a time, batches in the order they were sent,
// each call awaited before the next. Batches sent before a listener is
// registered are lost.
//
// The mounted drives are no listener's business: a batch for them goes to
// their queues as it is sent (vfs/drive_change_sink.hpp), so that a drive's
// kernel drops the entries it caches of the paths at once. A change
// operation of the tree announces its changes, which also waits until the
// drives have told their kernels, before the operation answers: a change
// made through /dav or the API is seen by the drive the moment its caller
// learns of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit/task.hpp"

namespace cloudapi::vfs {

using kit::Task;

class VirtualFileSystem;

enum class ChangeKind : std::uint8_t { Created, Deleted, Renamed };

struct ChangeEvent {
    ChangeKind kind = ChangeKind::Created;
    // The entry's path; the old path ("from") of a rename.
    std::string path;
    // The new path ("to") of a rename; empty otherwise.
    std::string new_path;
    bool is_dir = false;
    // A Created file that took the path of another in one step (a PUT's
    // new version, switched in or renamed over the old file), or a Renamed
    // entry that took its new path from another one in the step that moved
    // it (a rename or move over a file or an empty folder): to the drives'
    // kernels the path names a new entry, and the one they had goes on,
    // nameless, for the descriptors still open on it. Listeners see a
    // Created or a Renamed.
    bool replaced = false;

    static ChangeEvent created(std::string path, bool is_dir);
    static ChangeEvent replaced_file(std::string path);
    static ChangeEvent deleted(std::string path, bool is_dir);
    static ChangeEvent renamed(std::string from, std::string to, bool is_dir);
    static ChangeEvent renamed_over(std::string from, std::string to, bool is_dir);

    bool operator==(const ChangeEvent&) const = default;
};

// Created(true, "/a") / Deleted(false, "/a") / Renamed(false, "/a", "/b").
std::string debug_text(const ChangeEvent& event);

// What receives the events. notify_drives false means the change came from
// a mounted drive itself, which then needs no notification of it.
class ChangeListener {
public:
    virtual ~ChangeListener() = default;
    virtual Task<void> on_change(ChangeEvent event, bool notify_drives) = 0;
};

// Makes `listener` the one listener; batches already in flight keep the
// listener they started with.
void set_change_listener(VirtualFileSystem& fs, std::shared_ptr<ChangeListener> listener);

// Queues the batch for the listener's delivery task and returns at once;
// dropped when no listener is registered. With notify_drives, the batch
// goes to the drives' queues first.
void send_change_events(VirtualFileSystem& fs, std::vector<ChangeEvent> events, bool notify_drives);
void send_change_event(VirtualFileSystem& fs, ChangeEvent event, bool notify_drives);

// The change operations' form of the sends above: with notify_drives, it
// then waits until every drive that shows a path of the batch has told its
// kernel, at most kDriveNoticeLimit (a drive whose kernel is held up, by a
// program's request in the same folder that waits for this very
// operation, is told a little later). Never from inside a drive's own
// request: that passes notify_drives false.
Task<void> announce_changes(VirtualFileSystem& fs, std::vector<ChangeEvent> events, bool notify_drives);
Task<void> announce_change(VirtualFileSystem& fs, ChangeEvent event, bool notify_drives);

inline constexpr std::chrono::milliseconds kDriveNoticeLimit{3000};

}  // namespace cloudapi::vfs
