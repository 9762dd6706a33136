// The 115 open platform's reply envelope {state, code, message, data} and
// its three error bodies. Every failure to read is InvalidJsonString carrying
// the whole reply text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "storages/api115_common/record_reader.hpp"
#include "kit/core_error.hpp"
#include "kit/strict_json.hpp"

namespace cloudapi::storages::api115_open {

using kit::OrderedJson;
using kit::Result;
using kit::fail;

template <class T>
struct CommonResponse {
    bool state = false;
    std::int32_t code = 0;
    std::optional<std::string> message;
    std::optional<T> data;
};

// The envelope's members without data, plus the data value itself (null
// when absent or null).
struct RawEnvelope {
    bool state = false;
    std::int32_t code = 0;
    std::optional<std::string> message;
    const OrderedJson* data = nullptr;
};

// Reads the envelope's members of a parsed reply (JsonError on failure).
Result<RawEnvelope> read_envelope_members(const OrderedJson& value);

// Reads a reply text as the envelope with `read_data` (Result<T>(const
// OrderedJson&)) for its data.
template <class T, class Reader>
Result<CommonResponse<T>> deserialize_common_response(std::string_view text, Reader read_data) {
    return api115_common::read_reply_text(text, [&](const OrderedJson& value) -> Result<CommonResponse<T>> {
        auto raw = read_envelope_members(value);
        if (!raw) return fail(std::move(raw.error()));
        CommonResponse<T> envelope{raw->state, raw->code, std::move(raw->message), std::nullopt};
        if (raw->data) {
            auto data = read_data(*raw->data);
            if (!data) return fail(std::move(data.error()));
            envelope.data = std::move(*data);
        }
        return envelope;
    });
}

// A data reader that accepts any value (for calls that need no record).
inline Result<OrderedJson> any_value(const OrderedJson& value) { return value; }

struct OpenError {
    std::int32_t code = 0;
    std::string message;

    bool operator==(const OpenError&) const = default;
};

// The error body in the first shape that reads: {message, code},
// {error, errno}, or the mirror {code: text, message: number}.
Result<OpenError> parse_115open_error(std::string_view text);

}  // namespace cloudapi::storages::api115_open
