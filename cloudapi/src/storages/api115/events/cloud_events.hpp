// The cloud events of one 115 web account: the listener, user and scheduled
// loads of the activity list, and the change notices. The storage object
// and all its copies share one CloudEvents; the background tasks hold it
// only weakly, and it cancels them when it goes (with the account) or when
// the account is removed.
//
// Waits and times use the process clock, so tests run them on a manual one.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "storages/api115/events/event_context.hpp"
#include "vfs/provider/types.hpp"
#include "kit/core_error.hpp"
#include "kit/cell.hpp"
#include "kit/clock.hpp"
#include "kit/filetime.hpp"
#include "kit/task.hpp"
#include "kit/task_handle.hpp"

namespace cloudapi::storages::api115::events {

using kit::Cell;
using kit::Clock;
using kit::CoreError;
using kit::FileTime;
using kit::Result;
using kit::Task;
using kit::TaskHandle;
using kit::VoidResult;
using kit::kUnixEpochFileTime;
using vfs::provider::CloudEventsResult;

class CloudEvents : public std::enable_shared_from_this<CloudEvents> {
public:
    // `retired` is the error of the account's retired message-socket host
    // step, which the listener logs each round.
    static std::shared_ptr<CloudEvents> create(EventContext context, CoreError retired);
    CloudEvents(const CloudEvents&) = delete;
    CloudEvents& operator=(const CloudEvents&) = delete;
    ~CloudEvents();

    const EventContext& context() const { return context_; }

    // Saves the listening flag (a failure is dropped) and starts the
    // listener unless one runs.
    Task<VoidResult> start_listener_in_background();
    // The listener itself: one scheduled load, then the retired host step
    // with a warning every 10.2 s, until cancelled. Never returns.
    Task<VoidResult> run_listener();
    // Clears the flag (a failure is dropped) and cancels the listener.
    Task<VoidResult> stop_listener();
    bool is_listener_running() const;

    // by_user: at once, once per 60 s (TooManyRequests "will be available
    // in <n> secs" inside the window); otherwise a scheduled load and 0, 0, 0.
    Task<Result<CloudEventsResult>> load(bool by_user);
    // A load 60 s after the last one (at least 1 s from now), unless one
    // started less than 10 s after it is still pending.
    void schedule_load();

    // After a change of the account's own: a notice 60 s after the last one
    // (at once when that is past), only while the user listens to cloud
    // events and no notice is pending.
    Task<void> send_file_change_notify_to_cloud();

    // Cancels every task of the account (the account was removed).
    void cancel_tasks();

    // The delay of a scheduled load `elapsed` after the last load.
    static Clock::Duration scheduled_delay(FileTime elapsed);
    // The delay of a change notice `elapsed` after the last planned one.
    static Clock::Duration notice_delay(FileTime elapsed);

private:
    CloudEvents(EventContext context, CoreError retired);

    static Task<void> listen(std::weak_ptr<CloudEvents> weak);

    EventContext context_;
    CoreError retired_;
    Cell<FileTime> last_user_cloud_events_time_{kUnixEpochFileTime};
    Cell<FileTime> last_send_file_change_notify_time_{kUnixEpochFileTime};
    Cell<TaskHandle<>> load_cloud_events_handler_;
    Cell<TaskHandle<>> websocket_rx_handler_;
    Cell<TaskHandle<>> send_file_change_notify_hanndler_;
};

}  // namespace cloudapi::storages::api115::events
