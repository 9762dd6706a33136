// One queued webhook request, built from a webhook file and a batch of
// events, and the placeholder filling shared by the builders and the
// sender.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace cloudapi::webhooks {

struct WebhookEvent {
    std::string event_category;  // "file" or "mount_point"
    std::string event_name;      // "notify", "mount" or "unmount"
    std::string url;             // the watcher's url with base_url filled in
    std::string body;            // the watcher's body, or empty
    std::vector<std::map<std::string, std::string>> data;  // one item per event
    std::map<std::string, std::string> headers;
    std::map<std::string, std::string> variables;  // base_url, event_time, send_time
    bool is_post = true;

    bool operator==(const WebhookEvent&) const = default;
};

// Replaces every "{name}" of each variable by its value, as written, left
// to right; placeholders without a variable stay.
std::string render_template(std::string text, const std::map<std::string, std::string>& variables);

}  // namespace cloudapi::webhooks
