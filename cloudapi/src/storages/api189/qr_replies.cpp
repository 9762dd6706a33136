/*
 * Turns the four replies of the QR sign-in into typed records. The login page is HTML and is
 * searched with regular expressions; the other three replies are JSON and pass through json_reply
 * before their members are read. Each JSON reader reads all its members first and then checks them
 * together, so a single bad member refuses the whole reply with the same redacted excerpt.
 */
#include "storages/api189/qr_replies.hpp"

#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "http_client/redact.hpp"
#include "kit/strict_json.hpp"

namespace cloudapi::storages::api189 {

using kit::CoreError;
using kit::ErrorKind;
using kit::OrderedJson;
using kit::Result;
using kit::fail;
using kit::parse_strict_json;
using kit::read_optional;
using kit::read_required;

namespace {

// A reply that does not read, quoted as a redacted excerpt: the session
// reply carries the account's tokens and session keys.
CoreError unreadable_qr_reply(const std::string& body) {
    return CoreError(ErrorKind::InvalidJsonString, http_client::reply_excerpt(body));
}

// Valid JSON that is not an object, such as "[]", is refused like a syntax error, so the readers
// can look up members by name without checking again.
Result<OrderedJson> json_reply(const std::string& body) {
    auto json = parse_strict_json(body, ErrorKind::InvalidJsonString);
    if (!json || !json->is_object()) return fail(unreadable_qr_reply(body));
    return json;
}

}  // namespace

Result<PageParams> scrape_login_page(const std::string& page) {
    struct Pattern {
        const char* expression;
        const char* error;
    };
    // The order matters: the positions 0, 1 and 5 are used below for paramId, reqId and lt. The
    // other three values must be on the page but are not handed on. As \S+ needs at least one
    // character, an empty value counts as missing.
    static const Pattern kPatterns[] = {
        {R"re(paramId = "(\S+)")re", "no paramid found"},
        {R"re(reqId = "(\S+)")re", "no reqid found"},
        {R"re(returnUrl = '(\S+)')re", "no returnUrl found"},
        {R"re(captchaToken' value='(\S+)')re", "no captchaToken found"},
        {R"re(j_rsaKey" value="(\S+)")re", "no j_rsa_key found"},
        {R"re(lt = "(\S+)")re", "no lt found"},
    };
    std::string values[std::size(kPatterns)];
    // Stops at the first pattern without a match, so a page lacking both reqId and lt reports "no
    // reqid found".
    for (std::size_t i = 0; i < std::size(kPatterns); ++i) {
        const RE2 expression(kPatterns[i].expression);
        if (!RE2::PartialMatch(page, expression, &values[i])) return fail(ErrorKind::InvalidData, kPatterns[i].error);
    }
    // reqId and lt travel as header values: a page that gives anything but
    // visible ASCII there is refused rather than sent on.
    for (const auto& [value, name] : {std::pair{&values[1], "reqId"}, std::pair{&values[5], "lt"}}) {
        for (const char c : *value) {
            // Where char is signed, bytes from 0x80 up are negative and caught by the first
            // comparison; where it is unsigned, the second one catches them.
            if (c < 0x21 || c > 0x7e) {
                return fail(ErrorKind::InvalidData, fmt::format("the login page gave a {} unfit for a header", name));
            }
        }
    }
    return PageParams{std::move(values[0]), std::move(values[1]), std::move(values[5])};
}

Result<QrCode> read_qr_code(const std::string& body) {
    auto json = json_reply(body);
    if (!json) return fail(json.error());
    auto result = read_required<std::int32_t>(*json, "result", ErrorKind::InvalidJsonString);
    auto msg = read_required<std::string>(*json, "msg", ErrorKind::InvalidJsonString);
    auto uuid = read_required<std::string>(*json, "uuid", ErrorKind::InvalidJsonString);
    auto encryuuid = read_required<std::string>(*json, "encryuuid", ErrorKind::InvalidJsonString);
    // "result" and "msg" must be present and of the right kind, but their values are not examined
    // or returned.
    if (!result || !msg || !uuid || !encryuuid) return fail(unreadable_qr_reply(body));
    return QrCode{std::move(*uuid), std::move(*encryuuid)};
}

Result<ScanState> read_scan_state(const std::string& body) {
    auto json = json_reply(body);
    if (!json) return fail(json.error());
    auto status = read_required<std::int32_t>(*json, "status", ErrorKind::InvalidJsonString);
    auto redirect = read_optional<std::string>(*json, "redirectUrl", ErrorKind::InvalidJsonString);
    // An absent "redirectUrl" is no error and leaves redirect_url empty, which is normal while the
    // scan is pending; one of the wrong kind fails the reply.
    if (!status || !redirect) return fail(unreadable_qr_reply(body));
    return ScanState{*status, std::move(*redirect)};
}

Result<Cloud189LoginInfo> read_session(const std::string& body) {
    auto json = json_reply(body);
    if (!json) return fail(json.error());
    const auto kind = ErrorKind::InvalidJsonString;
    auto code = read_required<std::int32_t>(*json, "res_code", kind);
    auto message = read_required<std::string>(*json, "res_message", kind);
    auto access = read_required<std::string>(*json, "accessToken", kind);
    auto login_name = read_required<std::string>(*json, "loginName", kind);
    auto refresh = read_required<std::string>(*json, "refreshToken", kind);
    auto key = read_required<std::string>(*json, "sessionKey", kind);
    auto secret = read_required<std::string>(*json, "sessionSecret", kind);
    auto family_key = read_optional<std::string>(*json, "familySessionKey", kind);
    auto family_secret = read_optional<std::string>(*json, "familySessionSecret", kind);
    if (!code || !message || !access || !login_name || !refresh || !key || !secret || !family_key || !family_secret) {
        return fail(unreadable_qr_reply(body));
    }
    // Filled by position, so this list must follow the field order of Cloud189LoginInfo: two
    // strings swapped here would still compile.
    return Cloud189LoginInfo{std::move(*login_name), std::nullopt, std::move(*key), std::move(*secret),
                             std::move(*family_key), std::move(*family_secret), std::move(*access),
                             std::move(*refresh)};
}

}  // namespace cloudapi::storages::api189
