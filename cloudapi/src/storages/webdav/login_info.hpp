// The saved login record of a WebDAV account: the server address as the
// user typed it, the user name and the password. Written as a MessagePack
// array of the three texts, each with the shortest string header for its
// length; read back from that array or from a map keyed by field name or
// position (all three fields are required either way).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kit/core_error.hpp"

namespace cloudapi::storages::webdav {

using kit::Result;

struct WebDavLoginInfo {
    std::string server_url;
    std::string username;
    std::string password;

    bool operator==(const WebDavLoginInfo&) const = default;
};

std::vector<std::uint8_t> encode_webdav_login_info(const WebDavLoginInfo& record);

// MessagePackError with the reader's text when the bytes hold no such record.
Result<WebDavLoginInfo> read_webdav_login_info(std::span<const std::uint8_t> bytes);

// The record's debug form; the password shows only as its length.
std::string debug_text(const WebDavLoginInfo& record);

}  // namespace cloudapi::storages::webdav
