/*
 * Turns one JSON payload into a HeartBeatMessage. Strict parsing comes first; then a bare string
 * or the single key of an object picks the variant, and the content is checked to suit that
 * variant. Failures travel back as error values through each step, and no state is kept between
 * calls.
 */
#include "accounts/heartbeat/heartbeat_message.hpp"

#include <utility>

#include "kit/strict_json.hpp"

namespace cloudapi::accounts::heartbeat {

using kit::CoreError;
using kit::ErrorKind;
using kit::OrderedJson;
using kit::Result;
using kit::fail;
using kit::parse_strict_json;
using kit::read_optional;
using kit::read_required;

namespace {

std::unexpected<CoreError> invalid(std::string text) { return fail(ErrorKind::JsonError, std::move(text)); }

// Takes the object or the array form: both reads below pass a key and a position, so ["host", 5]
// yields server host and interval 5. An absent server still leaves a usable record, an absent
// interval does not.
Result<HeartBeatResponse> read_response(const OrderedJson& value) {
    if (!value.is_object() && !value.is_array()) return invalid("HeartBeatResponse is not a record");
    HeartBeatResponse response;
    auto server = read_optional<std::string>(value, "heart_beat_server", ErrorKind::JsonError, 0);
    if (!server) return fail(server.error());
    response.heart_beat_server = std::move(*server);
    auto interval = read_required<std::uint64_t>(value, "heart_beat_interval", ErrorKind::JsonError, 1);
    if (!interval) return fail(interval.error());
    response.heart_beat_interval = *interval;
    return response;
}

Result<std::string> read_text(const OrderedJson& value, std::string_view variant) {
    if (!value.is_string()) return invalid(std::string(variant) + " needs a string");
    return value.get<std::string>();
}

}  // namespace

Result<HeartBeatMessage> parse_heartbeat_message(std::string_view payload) {
    auto parsed = parse_strict_json(payload);
    if (!parsed) return fail(parsed.error());
    const OrderedJson& value = *parsed;
    // Only UserDataUpdated may come as a bare string; a bare "ExitDevice" is refused, though
    // {"ExitDevice": null} is accepted.
    if (value.is_string()) {
        if (value.get<std::string>() == "UserDataUpdated") return HeartBeatMessage(UserDataUpdated{});
        return invalid("unknown variant " + value.get<std::string>());
    }
    // The size check also guards begin() below, which has no member to give for an empty object.
    if (!value.is_object() || value.size() != 1) return invalid("a message is an object of one key");
    const auto member = value.begin();
    const std::string name = member.key();
    const OrderedJson& content = member.value();
    if (name == "HeartBeatResponse") {
        auto response = read_response(content);
        if (!response) return fail(response.error());
        return HeartBeatMessage(std::move(*response));
    }
    if (name == "ExitDevice") {
        // Null must be handled before read_text, which refuses everything but strings. It leaves
        // the reason unset, while an empty string becomes a present, empty reason.
        if (content.is_null()) return HeartBeatMessage(ExitDevice{});
        auto reason = read_text(content, name);
        if (!reason) return fail(reason.error());
        return HeartBeatMessage(ExitDevice{std::move(*reason)});
    }
    if (name == "UserDataUpdated") {
        if (!content.is_null()) return invalid("UserDataUpdated has no content");
        return HeartBeatMessage(UserDataUpdated{});
    }
    if (name == "FileSystemChanged") {
        auto text = read_text(content, name);
        if (!text) return fail(text.error());
        return HeartBeatMessage(FileSystemChanged{std::move(*text)});
    }
    if (name == "CustomeMessage") {
        auto text = read_text(content, name);
        if (!text) return fail(text.error());
        return HeartBeatMessage(CustomeMessage{std::move(*text)});
    }
    return invalid("unknown variant " + name);
}

}  // namespace cloudapi::accounts::heartbeat
