// The one task that sends queued webhook requests, one after the other and
// never again after a failure: the event's variables complete the URL, a
// JSON body is filled member by member (its arrays take one element per
// data item), any other body as text.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/channel.hpp"
#include "kit/task.hpp"
#include "webhooks/webhook_event.hpp"

namespace cloudapi::webhooks {

using kit::ChannelReceiver;
using kit::Task;

class WebhookManager;

using Variables = std::map<std::string, std::string>;

// What one rendering may build, about in bytes: each JSON value counts
// kRenderedValueCost, names and strings their length. An array inside an
// array's element is repeated once per data item again, so a short
// template nested a few arrays deep would otherwise grow by the batch size
// at every level.
inline constexpr std::size_t kMaxRenderedSize = 1024 * 1024;
inline constexpr std::size_t kRenderedValueCost = 64;

// Members named like a variable take its value as a JSON string; a
// non-empty array becomes one copy of its first element per data item,
// each filled with that item's variables. False, the value left half
// rendered, once the copies would take more than `budget` (which the
// rendering uses up).
bool render_json_body(nlohmann::json& value, const Variables& variables,
                      const std::vector<Variables>& data, std::size_t& budget);

// The body as sent: compact JSON with members in name order when `body`
// parses as JSON (and renders within kMaxRenderedSize), else the text with
// the variables filled in.
std::string render_body(const std::string& body, const Variables& variables,
                        const std::vector<Variables>& data);

// device_name, user_name and version, read once on first use.
const Variables& webhook_global_variables();

Task<void> run_webhook_sender(WebhookManager& manager, ChannelReceiver<WebhookEvent> receiver);

// At shutdown: waits about 1000 ms for the queue, in pauses of 100 ms,
// then warns when requests are still left.
Task<void> wait_webhook_queue(WebhookManager& manager);

}  // namespace cloudapi::webhooks
