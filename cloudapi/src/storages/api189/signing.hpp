// The small pieces of 189 Cloud's signed requests: the signature digest,
// the parameter text and its cipher, the date text of a request and the
// split of entry ids into file id and family id.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kit/core_error.hpp"

namespace cloudapi::storages::api189 {

using kit::Result;

// Parameters that travel enciphered; the map keeps names in byte order.
using Cloud189Params = std::map<std::string, std::string>;

// HMAC-SHA1 of `message` under `key`, 40 upper-case hex digits.
std::string hmac_sha1_hex(std::string_view message, std::string_view key);

// "name=value" items in byte order of the names, joined by "&", nothing
// escaped.
std::string join_189_params(const Cloud189Params& params);

// AES-128-ECB with PKCS#7 padding under the first 16 bytes of `secret`,
// upper-case hex. A secret shorter than 16 bytes gives no key: InvalidData.
Result<std::string> encrypt_189_params(std::string_view text, std::string_view secret);

// The local time of `when` as "%y-%m-%d%H:%M:%S" (26-01-0109:05:03).
std::string format_189_date(std::chrono::system_clock::time_point when);

struct Cloud189Id {
    std::string id;
    std::optional<std::string> family_id;
    bool operator==(const Cloud189Id&) const = default;
};

// "12345" -> 12345, none; "12345_678" -> 12345, 678; "a_b_c" -> a, b.
Cloud189Id split_189_id(std::string_view id);

}  // namespace cloudapi::storages::api189
