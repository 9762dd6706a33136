/*
 * Stores a folder path as a single MessagePack string and reads it back, reporting every refused
 * record as a MessagePack error.
 */
#include "storages/apilocalfile/login_record.hpp"

#include <nlohmann/json.hpp>

#include "platform/os_text.hpp"

namespace cloudapi::storages::apilocalfile {

using kit::Result;
using kit::fail;
using kit::message_pack_error;

std::vector<std::uint8_t> encode_local_login_record(std::string_view root) {
    // nlohmann writes a string in its shortest MessagePack form.
    return nlohmann::json::to_msgpack(nlohmann::json(std::string(root)));
}

Result<std::string> decode_local_login_record(std::span<const std::uint8_t> bytes) {
    nlohmann::json value;
    try {
        // Strict parsing also throws on bytes left over after the first value, so a valid string
        // with a tail is refused.
        value = nlohmann::json::from_msgpack(bytes.begin(), bytes.end(), /*strict=*/true);
    } catch (const nlohmann::json::exception& e) {
        return fail(message_pack_error(e.what()));
    }
    if (!value.is_string()) {
        return fail(message_pack_error(
            std::string("the record is not a MessagePack string but ") + value.type_name()));
    }
    auto root = value.get<std::string>();
    // The MessagePack reader takes string bytes as they come, so UTF-8 needs its own check.
    if (!platform::is_valid_utf8(root)) {
        return fail(message_pack_error("the record's string is not valid UTF-8"));
    }
    return root;
}

}  // namespace cloudapi::storages::apilocalfile
