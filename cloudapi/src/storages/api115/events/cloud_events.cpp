/*
 * Schedules an account's background work: activity loads, change notices and a listener loop. Each
 * kind of task has a handle cell, and the choice to start one is made under that cell's lock, so
 * two callers cannot both decide at once. Loads and notices carry a copy of the context and the
 * listener a weak pointer, so none of them keeps the object alive while it sleeps. Delays are
 * worked out in FileTime ticks from the last recorded time. Destroying the object aborts the tasks
 * its cells hold.
 */
#include "storages/api115/events/cloud_events.hpp"

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "storages/api115/events/change_notice.hpp"
#include "storages/api115/events/load_events.hpp"
#include "storages/api115/events/state_file.hpp"
#include "kit/logging/logging.hpp"
#include "kit/runtime.hpp"
#include "storages/api115/log_target.hpp"

namespace cloudapi::storages::api115::events {

using kit::Cell;
using kit::Clock;
using kit::CoreError;
using kit::ErrorKind;
using kit::FileTime;
using kit::Result;
using kit::Task;
using kit::TaskHandle;
using kit::VoidResult;
using kit::clock;
using kit::fail;
using kit::kFileTimeTicksPerSecond;
using kit::main_runtime;
using kit::spawn_task;
using vfs::provider::CloudEventsResult;

namespace {

constexpr FileTime kMinute = 60 * kFileTimeTicksPerSecond;

using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

// Time passed since `then`; none when `then` lies in the future.
FileTime elapsed_since(FileTime now, FileTime then) { return now > then ? now - then : 0; }

Clock::Duration from_ticks(FileTime ticks) {
    return std::chrono::duration_cast<Clock::Duration>(Ticks(static_cast<std::int64_t>(ticks)));
}

FileTime to_ticks(Clock::Duration duration) {
    return static_cast<FileTime>(std::chrono::duration_cast<Ticks>(duration).count());
}

// Tasks are started while a handle cell is locked: each first steps off
// the starting thread, so that none of its work runs under that lock.
Task<void> step_off() {
    // Posting to the coroutine's own executor lets the starting call return first; the rest runs
    // as a separate step.
    auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

Task<void> scheduled_load(EventContext context, Clock::Duration delay) {
    co_await step_off();
    (void)co_await load_cloud_events_from_server(std::move(context), delay);
}

Task<void> change_notice(EventContext context, Clock::Duration delay) {
    co_await step_off();
    (void)co_await send_file_change_notify_to_server(std::move(context), delay);
}

// The handle stays in its cell after the abort, so a later start still judges it by is_finished.
void abort_stored(Cell<TaskHandle<>>& cell) {
    cell.with_read([](const TaskHandle<>& handle) { handle.abort(); });
}

}  // namespace

std::shared_ptr<CloudEvents> CloudEvents::create(EventContext context, CoreError retired) {
    // The constructor is private, out of reach of make_shared. Ownership by a shared_ptr is
    // required, as the listener gets its pointer from weak_from_this.
    return std::shared_ptr<CloudEvents>(new CloudEvents(std::move(context), std::move(retired)));
}

CloudEvents::CloudEvents(EventContext context, CoreError retired)
    : context_(std::move(context)), retired_(std::move(retired)) {}

// Loads and notices hold their own copy of the context and would otherwise run on after the object
// is gone.
CloudEvents::~CloudEvents() { cancel_tasks(); }

void CloudEvents::cancel_tasks() {
    abort_stored(websocket_rx_handler_);
    abort_stored(load_cloud_events_handler_);
    abort_stored(send_file_change_notify_hanndler_);
}

// Fills the time up to one minute since the last load, but waits at least 1 s. An elapsed time of
// 0 gives 60 s, 45 s gives 15 s, and both 59.5 s and 70 s give 1 s.
Clock::Duration CloudEvents::scheduled_delay(FileTime elapsed) {
    if (elapsed >= kMinute) return std::chrono::seconds(1);
    const FileTime rest = kMinute - elapsed;
    if (rest < kFileTimeTicksPerSecond) return std::chrono::seconds(1);
    return from_ticks(rest);
}

// Like scheduled_delay but without the 1 s floor: 59.9 s gives 0.1 s, and 60 s or more gives zero.
// The check in whole seconds keeps the subtraction from going below zero.
Clock::Duration CloudEvents::notice_delay(FileTime elapsed) {
    if (elapsed / kFileTimeTicksPerSecond >= 60) return Clock::Duration::zero();
    return from_ticks(kMinute - elapsed);
}

Task<VoidResult> CloudEvents::start_listener_in_background() {
    (void)co_await save_state_file(context_.uid, true);
    std::weak_ptr<CloudEvents> weak = weak_from_this();
    // The check and the start share one lock. An empty handle has to count as finished, or the
    // first start would do nothing.
    websocket_rx_handler_.with_write([&](TaskHandle<>& handle) {
        // One listener per account: a second start while it runs adds none.
        if (!handle.is_finished()) return;
        handle = spawn_task(main_runtime(), listen(weak));
    });
    co_return VoidResult();
}

Task<VoidResult> CloudEvents::run_listener() {
    // Runs the loop in the caller's own task. No handle is stored, so is_listener_running does not
    // see it and stop_listener does not end it.
    co_await listen(weak_from_this());
    co_return VoidResult();
}

Task<void> CloudEvents::listen(std::weak_ptr<CloudEvents> weak) {
    co_await step_off();
    {
        auto self = weak.lock();
        if (!self) co_return;
        self->schedule_load();
    }
    for (;;) {
        co_await clock().sleep(std::chrono::milliseconds(200));
        {
            // The strong pointer lives only inside these braces. Held across the sleeps it would
            // keep the account alive, and the destructor that cancels this task could not run.
            auto self = weak.lock();
            if (!self) co_return;
            TV_WARN(kTarget, "115 {} get_websocket_host error Err({})", self->context_.uid,
                    self->retired_.diagnostic());
        }
        co_await clock().sleep(std::chrono::seconds(10));
    }
}

Task<VoidResult> CloudEvents::stop_listener() {
    (void)co_await save_state_file(context_.uid, false);
    // The handle is swapped out under the lock and aborted outside it. The cell is empty at once,
    // so a new start need not wait for the old task to end.
    auto handle = websocket_rx_handler_.with_write([](TaskHandle<>& stored) { return std::exchange(stored, {}); });
    handle.abort();
    co_return VoidResult();
}

bool CloudEvents::is_listener_running() const {
    return websocket_rx_handler_.with_read([](const TaskHandle<>& handle) { return !handle.is_finished(); });
}

Task<Result<CloudEventsResult>> CloudEvents::load(bool by_user) {
    if (!by_user) {
        schedule_load();
        co_return CloudEventsResult{};
    }
    const FileTime now = event_clock_filetime();
    // Test and update happen under one lock, so two user loads at once cannot both pass. A refused
    // call leaves the time alone and does not lengthen the wait. The first load passes, as the
    // time starts at the Unix epoch.
    const auto waited = last_user_cloud_events_time_.with_write([now](FileTime& last) {
        const FileTime seconds = elapsed_since(now, last) / kFileTimeTicksPerSecond;
        if (seconds > 60) last = now;
        return seconds;
    });
    // Counted in whole seconds: after 25 s the message says 35 secs, after 60 s it says 0 secs,
    // and 61 s passes. The window is used up even if the load then fails.
    if (waited <= 60) {
        co_return fail(ErrorKind::TooManyRequests,
                       "will be available in " + std::to_string(60 - waited) + " secs");
    }
    co_return co_await load_cloud_events_from_server(context_, Clock::Duration::zero());
}

void CloudEvents::schedule_load() {
    const FileTime elapsed = elapsed_since(event_clock_filetime(), context_.last_load_cloud_events_time->get());
    const Clock::Duration delay = scheduled_delay(elapsed);
    load_cloud_events_handler_.with_write([&](TaskHandle<>& handle) {
        // With the last load 4 s ago and a task pending, nothing is started. At 12 s a new load
        // with a 48 s delay takes over the cell, even if the earlier one is unfinished.
        if (elapsed / kFileTimeTicksPerSecond <= 9 && !handle.is_finished()) return;
        handle = spawn_task(main_runtime(), scheduled_load(context_, delay));
    });
}

Task<void> CloudEvents::send_file_change_notify_to_cloud() {
    const LocalData data = co_await load_local_data(context_.uid);
    if (!data.listen_cloud_events) co_return;
    // One decision at a time: two changes at once start one notice. The
    // handle's lock is taken before the time's, here only.
    send_file_change_notify_hanndler_.with_write([&](TaskHandle<>& handle) {
        if (!handle.is_finished()) return;
        const FileTime now = event_clock_filetime();
        last_send_file_change_notify_time_.with_write([&](FileTime& last) {
            const Clock::Duration delay = notice_delay(elapsed_since(now, last));
            handle = spawn_task(main_runtime(), change_notice(context_, delay));
            // Records the planned sending time, which may lie ahead. If the last was at second 100
            // and a change comes at 130, the delay is 30 s and 160 is stored; a change at 170 then
            // waits 50 s.
            last = now + to_ticks(delay);
        });
    });
}

}  // namespace cloudapi::storages::api115::events
