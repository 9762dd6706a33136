// The process-wide webhook manager: the webhook files loaded from
// "<data>/webhooks" when it is first used (an empty folder first takes in
// the older single file "<data>/webhook.toml"), kept by file name and
// changed afterwards only through the API, and the queue of requests that
// the one sender task empties.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kit/core_error.hpp"
#include "kit/channel.hpp"
#include "webhooks/webhook_config.hpp"
#include "webhooks/webhook_event.hpp"

namespace cloudapi::webhooks {

using kit::ChannelReceiver;
using kit::UnboundedSender;
using kit::VoidResult;

class WebhookManager {
public:
    // Loads the webhook files of `data_dir`/"webhooks" (creating the
    // folder). Without a usable folder there are no configurations and the
    // queue is closed at once: every request then fails to queue.
    explicit WebhookManager(const std::filesystem::path& data_dir);
    WebhookManager(const WebhookManager&) = delete;
    WebhookManager& operator=(const WebhookManager&) = delete;

    void put_config(const std::string& file_name, WebHookConfig config);
    void remove_config(const std::string& file_name);
    bool has_config(const std::string& file_name) const;
    std::map<std::string, WebHookConfig> snapshot() const;

    // Queues a request, stamping its "event_time". GeneralFailure "channel
    // closed" when no sender takes requests.
    VoidResult enqueue(WebhookEvent event);

    // Requests still queued when the sender finished its last one.
    std::uint64_t pending() const;

    // The receiving side of the queue, handed once to the sender task;
    // absent when the queue is closed.
    std::optional<ChannelReceiver<WebhookEvent>> take_receiver();

    // For the sender: one request taken off the queue, then sent.
    void on_taken() { queued_.fetch_sub(1); }
    void on_sent() {
        std::unique_lock lock(pending_lock_);
        pending_ = queued_.load();
    }

private:
    mutable std::mutex configs_lock_;
    std::map<std::string, WebHookConfig> configs_;
    UnboundedSender<WebhookEvent> sender_;
    std::optional<ChannelReceiver<WebhookEvent>> receiver_;
    std::atomic<std::uint64_t> queued_{0};
    mutable std::shared_mutex pending_lock_;
    std::uint64_t pending_ = 0;
};

// The manager of the process over its data folder, built on first use,
// which also starts the sender task.
WebhookManager& webhook_manager();

// The wall clock as whole seconds since 1970 in decimal ("0" before 1970).
std::string unix_seconds_text();

}  // namespace cloudapi::webhooks
