// One webhook file: a TOML file in "<data>/webhooks" naming the requests
// made for file changes and for mount events.
//
//   [global_params]            optional; when present "enabled" is required
//   base_url, default_headers, enabled
//   [file_system_watcher]      optional; "enabled" and "url" required
//   [mount_point_watcher]      the same
//   enabled, url, method ("GET" exactly selects GET, else POST), headers, body
//
// Keys not listed are ignored; a key given twice or a value of the wrong
// type fails the whole file.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kit/core_error.hpp"

namespace cloudapi::webhooks {

using kit::Result;

using StringMap = std::map<std::string, std::string>;

struct GlobalParams {
    std::optional<std::string> base_url;
    std::optional<StringMap> default_headers;
    bool enabled = true;

    bool operator==(const GlobalParams&) const = default;
};

struct WebHookConfigItem {
    bool enabled = false;
    std::string url;
    std::optional<std::string> method;
    std::optional<StringMap> headers;
    std::optional<std::string> body;

    bool operator==(const WebHookConfigItem&) const = default;
};

struct WebHookConfig {
    GlobalParams global_params;
    std::optional<WebHookConfigItem> file_system_watcher;
    std::optional<WebHookConfigItem> mount_point_watcher;

    bool operator==(const WebHookConfig&) const = default;
};

// Parses a webhook file's text; TomlDeserialze on any failure.
Result<WebHookConfig> deserialize_webhook_config(std::string_view text);

// Reads and parses a webhook file; Io when it cannot be read as UTF-8 text.
Result<WebHookConfig> load_webhook_config(const std::filesystem::path& path);

// Whether a webhook file name given by a client can name a file of the
// folder: one plain name, no separators, no "..".
bool is_plain_webhook_file_name(std::string_view name);

}  // namespace cloudapi::webhooks
