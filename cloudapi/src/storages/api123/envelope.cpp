/*
 * Turns the text of a reply into a typed struct: strict JSON parsing first, then the required
 * members, then a single test for all of them. Each failure goes through invalid_reply, so the
 * errors made here quote the reply as an excerpt and not as raw text.
 */
#include "storages/api123/envelope.hpp"

#include <utility>

#include "http_client/redact.hpp"
#include "kit/strict_json.hpp"

namespace cloudapi::storages::api123 {

using kit::CoreError;
using kit::ErrorKind;
using kit::OrderedJson;
using kit::Result;
using kit::fail;
using kit::parse_strict_json;
using kit::read_required;
using kit::record_field;

namespace {

// A reply that does not read, quoted as a redacted excerpt: envelopes carry
// presigned slice addresses and download links, relay replies the tokens.
CoreError invalid_reply(std::string_view text) {
    return CoreError(ErrorKind::InvalidJsonString, http_client::reply_excerpt(text));
}

}  // namespace

// The code is read but not judged: a reply with code 401 still gives a valid envelope, and the
// caller decides what it means. The check runs just when a data member is found, and its refusal
// fails the whole reply. Without data the check is not called and has_data stays false.
Result<Cloud123Envelope> read_123_envelope(const std::string& text, const DataCheck& check) {
    auto document = parse_strict_json(text, ErrorKind::InvalidJsonString);
    if (!document || !document->is_object()) return fail(invalid_reply(text));
    auto code = read_required<std::int32_t>(*document, "code");
    auto message = read_required<std::string>(*document, "message");
    if (!code || !message) return fail(invalid_reply(text));
    Cloud123Envelope envelope{*code, std::move(*message), false};
    if (const OrderedJson* data = record_field(*document, "data")) {
        if (!check(*data)) return fail(invalid_reply(text));
        envelope.has_data = true;
    }
    return envelope;
}

// The lifetime stays a number of seconds here; the caller adds it to the current time to get the
// moment of expiry.
Result<Cloud123RefreshResult> read_123_refresh_result(const std::string& text) {
    auto document = parse_strict_json(text, ErrorKind::InvalidJsonString);
    if (!document || !document->is_object()) return fail(invalid_reply(text));
    auto token_type = read_required<std::string>(*document, "token_type");
    auto access = read_required<std::string>(*document, "access_token");
    auto refresh = read_required<std::string>(*document, "refresh_token");
    auto expires_in = read_required<std::uint64_t>(*document, "expires_in");
    if (!token_type || !access || !refresh || !expires_in) return fail(invalid_reply(text));
    return Cloud123RefreshResult{std::move(*access), std::move(*refresh), *expires_in};
}

}  // namespace cloudapi::storages::api123
