// The two event feeds of the webhooks: file changes, grouped into batches
// of at most 10 that go out 5 s after the last change at the latest, and
// lists of mount results, sent at once. Each batch becomes one request per
// enabled watcher of every loaded webhook file.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "vfs/change_events.hpp"
#include "drives/mount_manager.hpp"
#include "webhooks/webhook_config.hpp"
#include "webhooks/webhook_event.hpp"

namespace cloudapi::webhooks {

using drives::MountPointEvent;
using vfs::ChangeEvent;

inline constexpr std::size_t kFileBatchSize = 10;
inline constexpr std::chrono::seconds kFileBatchQuiet{5};

// The request of one webhook file for a batch, or nothing when its watcher
// is absent or off (or the list is empty, for mount events).
std::optional<WebhookEvent> make_file_webhook_event(const WebHookConfig& config,
                                                    const std::vector<ChangeEvent>& events);
std::optional<WebhookEvent> make_mount_webhook_event(const WebHookConfig& config,
                                                     const std::vector<MountPointEvent>& events);

// Hands a file change to the file feed (built, with its task, on first use).
void notify_file_change(ChangeEvent event);
// Hands a list of mount or unmount results to the mount feed.
void notify_mount_events(std::vector<MountPointEvent> events);

}  // namespace cloudapi::webhooks
