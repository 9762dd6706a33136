/*
 * Takes a platform reply apart without knowing what its data holds. read_envelope_members reads
 * the outer members and leaves data to a reader of the caller's choice, while parse_115open_error
 * is the fallback for text that did not read as expected.
 */
#include "storages/api115_open/reply_envelope.hpp"

#include <utility>

#include "storages/api115_common/lenient_fields.hpp"
#include "http_client/redact.hpp"

namespace cloudapi::storages::api115_open {

using kit::ErrorKind;
using kit::OrderedJson;
using kit::Result;
using kit::fail;
using kit::parse_strict_json;

using api115_common::RecordReader;

Result<RawEnvelope> read_envelope_members(const OrderedJson& value) {
    auto record = RecordReader::open(value, {"state", "code", "message", "data"}, "CommonResponse");
    if (!record) return fail(std::move(record.error()));
    RawEnvelope envelope;
    // The flag may come as a boolean or as an integer, hence the custom reader.
    TV_READ_MEMBER(envelope.state, record->required_with("state", api115_common::deserialize_bool_or_int));
    TV_READ_MEMBER(envelope.code, record->required<std::int32_t>("code"));
    TV_READ_MEMBER(envelope.message, record->optional<std::string>("message"));
    // Borrowed from value, not copied: the envelope must not be used after the parsed reply is
    // gone.
    envelope.data = record->get("data");
    return envelope;
}

namespace {

// One error shape, declared as (text member, number member).
Result<OpenError> read_error_shape(const OrderedJson& value, std::string_view text_key, std::string_view number_key) {
    auto record = RecordReader::open(value, {text_key, number_key}, "error");
    if (!record) return fail(std::move(record.error()));
    OpenError error;
    TV_READ_MEMBER(error.message, record->required<std::string>(text_key));
    TV_READ_MEMBER(error.code, record->required<std::int32_t>(number_key));
    return error;
}

}  // namespace

Result<OpenError> parse_115open_error(std::string_view text) {
    auto parsed = parse_strict_json(text);
    if (parsed) {
        // The mirror shape carries its text under "code" and its number under "message".
        if (auto e = read_error_shape(*parsed, "message", "code")) return e;
        if (auto e = read_error_shape(*parsed, "error", "errno")) return e;
        // Keys are swapped, not values: text "busy" under code and 28 under message give the error
        // code 28 with the message "busy".
        if (auto e = read_error_shape(*parsed, "code", "message")) return e;
    }
    // A reply of neither shape may be a token reply: quoted redacted.
    return fail(ErrorKind::InvalidJsonString, http_client::reply_excerpt(text));
}

}  // namespace cloudapi::storages::api115_open
