// The two error envelopes of the 115 services' replies, the rule that reads
// a reply as the expected record or else as an error envelope, and the
// CoreError an envelope becomes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "storages/api115_common/record_reader.hpp"
#include "kit/core_error.hpp"
#include "kit/strict_json.hpp"

namespace cloudapi::storages::api115_common {

using kit::CoreError;
using kit::OrderedJson;
using kit::Result;
using kit::parse_strict_json;

struct Cloud115CommonError {
    bool state = false;
    std::optional<std::string> error;
    std::optional<std::string> msg;
    // "errno" or "errNo", read leniently: a non-negative integer, or a text
    // of decimal digits after an optional "+" (any other text gives 0).
    std::optional<std::uint64_t> errno_;

    bool operator==(const Cloud115CommonError&) const = default;
};

struct Cloud115CommonError2 {
    std::int32_t state = 0;
    std::optional<std::string> error;
    std::optional<std::string> message;
    std::uint64_t errno_ = 0;
    std::int32_t code = 0;

    bool operator==(const Cloud115CommonError2&) const = default;
};

Result<Cloud115CommonError> read_cloud115_common_error(const OrderedJson& value);
Result<Cloud115CommonError2> read_cloud115_common_error2(const OrderedJson& value);

// The envelope of a whole reply text, or InvalidJsonString carrying the
// text's excerpt (reply_excerpt).
Result<Cloud115CommonError> parse_cloud115_common_error(std::string_view text);
Result<Cloud115CommonError2> parse_cloud115_common_error2(std::string_view text);
// The text as any JSON value, or InvalidJsonString carrying its excerpt.
Result<OrderedJson> parse_json_value(std::string_view text);

// The second envelope in the form of the first: state true exactly when
// its state is not 0; its code is dropped.
Cloud115CommonError to_common_error(const Cloud115CommonError2& envelope);

// The envelope of a text that is neither form: no errno, state false, and
// as error the display text of InvalidJsonString carrying its excerpt.
Cloud115CommonError unreadable_reply_error(std::string_view text);

// CloudApiError for cloud "115", no user: code the errno in decimal ("0"
// without one), message error, else msg, else the errno, else empty.
CoreError cloud115_error_to_core_error(const Cloud115CommonError& envelope);

// The reply as the expected record when it reads as one (whatever its own
// state says), else as an error envelope: the first form, the second form,
// or the unreadable-reply envelope.
template <class Reader>
auto judge_115_reply(std::string_view text, Reader reader)
    -> std::variant<typename decltype(reader(std::declval<const OrderedJson&>()))::value_type, Cloud115CommonError> {
    using Record = typename decltype(reader(std::declval<const OrderedJson&>()))::value_type;
    using Judged = std::variant<Record, Cloud115CommonError>;
    auto parsed = parse_strict_json(text);
    if (parsed) {
        if (auto record = reader(*parsed)) return Judged(std::in_place_index<0>, std::move(*record));
        if (auto first = read_cloud115_common_error(*parsed)) return Judged(std::in_place_index<1>, std::move(*first));
        if (auto second = read_cloud115_common_error2(*parsed)) {
            return Judged(std::in_place_index<1>, to_common_error(*second));
        }
    }
    return Judged(std::in_place_index<1>, unreadable_reply_error(text));
}

}  // namespace cloudapi::storages::api115_common
