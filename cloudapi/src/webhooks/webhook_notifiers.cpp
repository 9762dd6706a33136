/*
 * Turns file changes and mount results into webhook requests. Each of the two kinds has its own
 * channel and a long-running task, both made on the first notification of that kind; the notify
 * functions only put events on the channel, so callers do not wait for the webhook work. The file
 * task gathers changes into batches, the mount task passes its lists straight on, and dispatch
 * then asks a builder for one request per loaded configuration and queues those that come back
 * with the manager.
 */
#include "webhooks/webhook_notifiers.hpp"

#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kit/logging/logging.hpp"
#include "kit/channel.hpp"
#include "kit/runtime.hpp"
#include "webhooks/webhook_manager.hpp"
#include "webhooks/log_target.hpp"

namespace cloudapi::webhooks {

using drives::MountPointEvent;
using kit::ChannelReceiver;
using kit::Task;
using kit::UnboundedSender;
using kit::main_runtime;
using kit::make_unbounded_channel;
using vfs::ChangeEvent;
using vfs::ChangeKind;

namespace {


// What the file and the mount requests share: headers (watcher entries
// replace default ones of the same spelling) and URL with base_url filled,
// method and body.
std::optional<WebhookEvent> make_event(const WebHookConfig& config,
                                       const std::optional<WebHookConfigItem>& watcher) {
    if (!config.global_params.enabled || !watcher || !watcher->enabled) return std::nullopt;
    WebhookEvent event;
    // base_url is the only variable known at this stage, and it stays in the event for the body
    // too. Other placeholders in the URL are left standing for the sender to fill.
    if (config.global_params.base_url) event.variables.emplace("base_url", *config.global_params.base_url);
    if (config.global_params.default_headers) {
        for (const auto& [name, value] : *config.global_params.default_headers) {
            event.headers.insert_or_assign(name, render_template(value, event.variables));
        }
    }
    if (watcher->headers) {
        for (const auto& [name, value] : *watcher->headers) {
            event.headers.insert_or_assign(name, render_template(value, event.variables));
        }
    }
    event.url = render_template(watcher->url, event.variables);
    // An absent method compares unequal to "GET" and so means POST, as does "get" in small
    // letters.
    event.is_post = watcher->method != "GET";
    event.body = watcher->body.value_or("");
    return event;
}

const char* action_of(ChangeKind kind) {
    switch (kind) {
        case ChangeKind::Created: return "create";
        case ChangeKind::Deleted: return "delete";
        case ChangeKind::Renamed: return "rename";
    }
    return "create";
}

template <class Event, class Make>
Task<void> dispatch(std::vector<Event> events, Make make, const char* failure_text) {
    // Works on a copy, so configurations changed meanwhile count from the next batch on.
    auto configs = webhook_manager().snapshot();
    for (const auto& [name, config] : configs) {
        auto request = make(config, events);
        if (!request) continue;
        // A request that cannot be queued is logged, and the remaining configurations still get
        // their turn.
        if (auto queued = webhook_manager().enqueue(std::move(*request)); !queued) {
            TV_WARN(kTarget, "{}{}", failure_text, queued.error().display());
        }
    }
    co_return;
}

Task<void> run_file_notify_task(ChannelReceiver<ChangeEvent> receiver) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::vector<ChangeEvent> batch;
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    while (true) {
        // Re-armed on every round, so the quiet time counts from the latest change: changes at 0,
        // 4 and 8 s go out together at about 13 s.
        timer.expires_after(kFileBatchQuiet);
        // Whichever finishes first wins and the other wait is cancelled; index 0 is the channel,
        // index 1 the timer.
        auto next = co_await (receiver.receive() || timer.async_wait(boost::asio::use_awaitable));
        if (next.index() == 0) {
            auto event = std::get<0>(std::move(next));
            if (!event) co_return;  // the feed is gone: a pending batch is dropped
            batch.push_back(std::move(*event));
            // A full batch falls through to the dispatch without waiting for the timer: of 12
            // quick changes, 10 leave at once and 2 after the quiet time.
            if (batch.size() < kFileBatchSize) continue;
        } else if (batch.empty()) {
            continue;
        }
        // The exchange moves the batch out and leaves an empty one to fill.
        co_await dispatch(std::exchange(batch, {}), make_file_webhook_event, "Failed to send notify event: ");
    }
}

Task<void> run_mount_point_notify_task(ChannelReceiver<std::vector<MountPointEvent>> receiver) {
    while (auto events = co_await receiver.receive()) {
        co_await dispatch(std::move(*events), make_mount_webhook_event,
                          "Failed to send mount point notify event: ");
    }
}

UnboundedSender<ChangeEvent>& file_notifier() {
    static UnboundedSender<ChangeEvent> sender = [] {
        auto [tx, rx] = make_unbounded_channel<ChangeEvent>();
        main_runtime().spawn(run_file_notify_task(std::move(rx)));
        // A structured binding is not moved implicitly on return, hence the explicit move.
        return std::move(tx);
    }();
    return sender;
}

UnboundedSender<std::vector<MountPointEvent>>& mount_point_notifier() {
    static UnboundedSender<std::vector<MountPointEvent>> sender = [] {
        auto [tx, rx] = make_unbounded_channel<std::vector<MountPointEvent>>();
        main_runtime().spawn(run_mount_point_notify_task(std::move(rx)));
        return std::move(tx);
    }();
    return sender;
}

}  // namespace

std::optional<WebhookEvent> make_file_webhook_event(const WebHookConfig& config,
                                                    const std::vector<ChangeEvent>& events) {
    auto event = make_event(config, config.file_system_watcher);
    if (!event) return std::nullopt;
    event->event_category = "file";
    event->event_name = "notify";
    for (const auto& change : events) {
        event->data.push_back({{"action", action_of(change.kind)},
                               {"is_dir", change.is_dir ? "true" : "false"},
                               {"source_file", change.path},
                               {"destination_file", change.kind == ChangeKind::Renamed ? change.new_path : ""}});
    }
    return event;
}

std::optional<WebhookEvent> make_mount_webhook_event(const WebHookConfig& config,
                                                     const std::vector<MountPointEvent>& events) {
    // Guards the front() below, which names the request after the action of the first event.
    if (events.empty()) return std::nullopt;
    auto event = make_event(config, config.mount_point_watcher);
    if (!event) return std::nullopt;
    event->event_category = "mount_point";
    event->event_name = events.front().action;
    for (const auto& mount : events) {
        event->data.push_back({{"action", mount.action},
                               {"mount_point", mount.mount_point},
                               {"status", mount.status},
                               {"reason", mount.reason}});
    }
    return event;
}

void notify_file_change(ChangeEvent event) { file_notifier().send(std::move(event)); }

void notify_mount_events(std::vector<MountPointEvent> events) {
    mount_point_notifier().send(std::move(events));
}

}  // namespace cloudapi::webhooks
