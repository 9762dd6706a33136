/*
 * Reads the two error envelopes of a reply and brings them to one CoreError. The read functions
 * work on a parsed value; their parse counterparts start from the text and replace any failure
 * with its excerpt. to_common_error folds the second envelope into the first, so that
 * cloud115_error_to_core_error has a single shape to handle.
 */
#include "storages/api115_common/reply_envelopes.hpp"

#include <charconv>

#include "kit/redact.hpp"

namespace cloudapi::storages::api115_common {

using kit::CoreError;
using kit::ErrorKind;
using kit::OrderedJson;
using kit::Result;
using kit::fail;
using kit::make_error;
using kit::parse_strict_json;
using kit::reply_excerpt;

namespace {

// Empty and 0 are different results: a missing member leaves the number empty, while a text that
// is not a number gives 0. Negative and fractional JSON numbers fail, and the whole envelope with
// them.
Result<std::optional<std::uint64_t>> lenient_errno(const OrderedJson* value) {
    if (!value) return std::optional<std::uint64_t>();
    if (value->is_number_unsigned()) return std::optional<std::uint64_t>(value->get<std::uint64_t>());
    if (value->is_string()) {
        std::string_view text = value->get_ref<const std::string&>();
        if (text.starts_with('+')) text.remove_prefix(1);
        std::uint64_t number = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number, 10);
        // The whole text must match: "12a" stops early and a number past 64 bits sets ec, so both
        // give 0, whereas "+12" gives 12.
        const bool digits_only = !text.empty() && text.front() != '-' && ec == std::errc{} &&
                                 end == text.data() + text.size();
        return std::optional<std::uint64_t>(digits_only ? number : 0);
    }
    return fail(make_error(ErrorKind::JsonError, "errno: expected a number or a text"));
}

}  // namespace

Result<Cloud115CommonError> read_cloud115_common_error(const OrderedJson& value) {
    auto record = RecordReader::open(value, {"state", "error", "msg", "errno"}, "Cloud115CommonError");
    if (!record) return fail(std::move(record.error()));
    Cloud115CommonError envelope;
    TV_READ_MEMBER(envelope.state, record->required<bool>("state"));
    TV_READ_MEMBER(envelope.error, record->optional<std::string>("error"));
    TV_READ_MEMBER(envelope.msg, record->optional<std::string>("msg"));
    const OrderedJson* number = record->get("errno");
    if (value.is_object()) {
        const OrderedJson* alias = record->get("errNo");
        // Tests for presence, not for a value, so {"errno": null, "errNo": 5} is refused as well.
        // On its own, errNo stands in for errno; the array form knows no second name.
        const bool both = value.contains("errno") && value.contains("errNo");
        if (both) return fail(make_error(ErrorKind::JsonError, "duplicate field errno"));
        if (!number) number = alias;
    }
    TV_READ_MEMBER(envelope.errno_, lenient_errno(number));
    return envelope;
}

Result<Cloud115CommonError2> read_cloud115_common_error2(const OrderedJson& value) {
    auto record =
        RecordReader::open(value, {"state", "error", "message", "errno", "code"}, "Cloud115CommonError2");
    if (!record) return fail(std::move(record.error()));
    Cloud115CommonError2 envelope;
    TV_READ_MEMBER(envelope.state, record->required<std::int32_t>("state"));
    TV_READ_MEMBER(envelope.error, record->optional<std::string>("error"));
    TV_READ_MEMBER(envelope.message, record->optional<std::string>("message"));
    // errno and code are both required, so a reply lacking either does not read as this form. This
    // errno does not go through lenient_errno.
    TV_READ_MEMBER(envelope.errno_, record->required<std::uint64_t>("errno"));
    TV_READ_MEMBER(envelope.code, record->required<std::int32_t>("code"));
    return envelope;
}

Result<Cloud115CommonError> parse_cloud115_common_error(std::string_view text) {
    return read_reply_text(text, read_cloud115_common_error);
}

Result<Cloud115CommonError2> parse_cloud115_common_error2(std::string_view text) {
    return read_reply_text(text, read_cloud115_common_error2);
}

Result<OrderedJson> parse_json_value(std::string_view text) {
    auto parsed = parse_strict_json(text);
    if (!parsed) return fail(ErrorKind::InvalidJsonString, reply_excerpt(text));
    return std::move(*parsed);
}

Cloud115CommonError to_common_error(const Cloud115CommonError2& envelope) {
    Cloud115CommonError common;
    common.state = envelope.state != 0;
    common.error = envelope.error;
    common.msg = envelope.message;
    common.errno_ = envelope.errno_;
    return common;
}

Cloud115CommonError unreadable_reply_error(std::string_view text) {
    Cloud115CommonError common;
    common.error = CoreError(ErrorKind::InvalidJsonString, reply_excerpt(text)).display();
    return common;
}

CoreError cloud115_error_to_core_error(const Cloud115CommonError& envelope) {
    const std::string code = envelope.errno_ ? std::to_string(*envelope.errno_) : std::string("0");
    std::string message;
    // Presence decides, not content: an empty error text still wins over a filled msg. With only
    // errno 5 set, code and message are both "5".
    if (envelope.error) {
        message = *envelope.error;
    } else if (envelope.msg) {
        message = *envelope.msg;
    } else if (envelope.errno_) {
        message = std::to_string(*envelope.errno_);
    }
    return CoreError::cloud_api("115", "", code, std::move(message));
}

}  // namespace cloudapi::storages::api115_common
