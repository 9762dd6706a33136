// The saved login record of a local-folder account: exactly one MessagePack
// string holding the folder's path, in the shortest string form for its
// length (fixstr, str8, str16 or str32).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/core_error.hpp"

namespace cloudapi::storages::apilocalfile {

using kit::Result;

std::vector<std::uint8_t> encode_local_login_record(std::string_view root);

// The path in a record. Anything but one whole MessagePack string of valid
// UTF-8 fails with MessagePackError and the decoder's text.
Result<std::string> decode_local_login_record(std::span<const std::uint8_t> bytes);

}  // namespace cloudapi::storages::apilocalfile
