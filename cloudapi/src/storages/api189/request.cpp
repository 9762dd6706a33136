/*
 * Sends signed requests for an account and renews its session when the service calls the session
 * key invalid. request_189 drives the loop: build_189_request signs an attempt with the login
 * record held by the Cloud189API, and a failed reply is searched for a session complaint. On such
 * a complaint refresh_189_session writes new keys into that record, and the next round picks them
 * up from there. Other failed replies become errors through cloud189_reply_error.
 */
#include "storages/api189/request.hpp"

#include <utility>

#include <boost/url/parse.hpp>

#include "storages/api189/records.hpp"
#include "storages/api189/xml_record.hpp"
#include "http_client/redact.hpp"
#include "kit/logging/logging.hpp"
#include "http_client/request_with_log.hpp"
#include "kit/clock.hpp"
#include "kit/strict_json.hpp"

namespace cloudapi::storages::api189 {

using http_client::HttpClient;
using http_client::HttpRequest;
using http_client::http_method_verb;
using http_client::kReplyBodyLimit;
using kit::CoreError;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::clock;
using kit::fail;
using kit::parse_strict_json;
using kit::read_optional;
using kit::read_required;
using kit::url_parse_error;

// A failed reply's session complaint: "errorCode" and "errorMsg" texts and
// an optional text "success"; any member of another kind disqualifies it.
std::optional<std::string> cloud189_session_error_code(const std::string& body) {
    auto json = parse_strict_json(body);
    if (!json || !json->is_object()) return std::nullopt;
    auto code = read_required<std::string>(*json, "errorCode");
    auto message = read_required<std::string>(*json, "errorMsg");
    auto success = read_optional<std::string>(*json, "success");
    // A missing "success" passes, but one that is not text, such as true, makes the reply no
    // session complaint, and the caller then treats it as an ordinary error.
    if (!code || !message || !success) return std::nullopt;
    return std::move(*code);
}

Result<Cloud189SessionRefresh> read_189_refresh_session(const XmlRecord& root) {
    auto key = root.text("sessionKey");
    if (!key) return fail(key.error());
    auto secret = root.text("sessionSecret");
    if (!secret) return fail(secret.error());
    // Required for the record to count as complete, though its value is not kept.
    auto keep_alive = root.unsigned_number("keepAlive");
    if (!keep_alive) return fail(keep_alive.error());
    auto family_key = root.optional_text("familySessionKey");
    if (!family_key) return fail(family_key.error());
    auto family_secret = root.optional_text("familySessionSecret");
    if (!family_secret) return fail(family_secret.error());
    return Cloud189SessionRefresh{std::move(*key), std::move(*secret), std::move(*family_key),
                                  std::move(*family_secret)};
}

namespace {

constexpr const char* kInvalidSessionKey = "InvalidSessionKey";

// Renews the sessions from the access token and stores them.
Task<VoidResult> refresh_189_session(Cloud189API& api, std::shared_ptr<HttpClient> client) {
    // Sent directly through the client and not through request_189: it is authorised by the access
    // token instead of a session signature, so an invalid session key cannot make the renewal call
    // itself.
    auto url = cloud189_url(api.hosts().web_api, "CLOUD189_API_URL", "/getSessionForPC.action");
    if (!url) co_return fail(url.error());
    const Cloud189LoginInfo login = api.read_login_info_189();
    HttpRequest request;
    request.method = "GET";
    request.url = std::move(*url);
    request.query = {{"clientType", "TELEPC"},
                     {"version", "1.0.0"},
                     {"channelId", cloud189_channel_id(api.hosts())},
                     {"appId", "6179382961"},
                     {"accessToken", login.access_token}};
    auto reply = co_await client->send(std::move(request));
    if (!reply) co_return fail(reply.error());
    auto body = co_await reply->text(kReplyBodyLimit);
    if (!body) co_return fail(body.error());
    auto session = read_xml_record(*body, read_189_refresh_session);
    if (!session) co_return fail(session.error());
    // Read again instead of reusing the copy from before the request, because the record may have
    // been replaced while this coroutine was suspended. Fields other than the four session values
    // keep their current content.
    Cloud189LoginInfo renewed = api.read_login_info_189();
    renewed.session_key = std::move(session->session_key);
    renewed.session_secret = std::move(session->session_secret);
    // Assigned even when the reply has no family session; the old family key is then dropped and
    // later family calls fail with PermissionDenied.
    renewed.family_session_key = std::move(session->family_session_key);
    renewed.famili_session_secret = std::move(session->family_session_secret);
    api.replace_login_info_189(std::move(renewed));
    co_return VoidResult{};
}

}  // namespace

Result<HttpRequest> build_189_request(const Cloud189Call& call, const Cloud189LoginInfo& login) {
    auto parsed = boost::urls::parse_absolute_uri(call.url);
    if (!parsed) return fail(url_parse_error(parsed.error(), http_client::redact_text(call.url)));
    const std::string request_uri(parsed->encoded_path());

    std::string signing_key = login.session_key;
    std::string signing_secret = login.session_secret;
    if (call.family) {
        if (!login.family_session_key) {
            return fail(ErrorKind::PermissionDenied, "no family session key for " + login.user_name);
        }
        signing_key = *login.family_session_key;
        // A family session without its own secret signs with the personal one. This choice must
        // come before the parameters are enciphered, since the same secret keys both the cipher
        // and the signature.
        signing_secret = login.famili_session_secret.value_or(login.session_secret);
    }

    HttpRequest request;
    request.method = http_method_verb(call.method);
    request.url = call.url;
    request.query = call.query;
    std::optional<std::string> enciphered;
    if (call.params) {
        // The cipher text is kept because it is needed twice: as the "params" query field and in
        // the signed text, and the two must match.
        auto cipher = encrypt_189_params(join_189_params(*call.params), signing_secret);
        if (!cipher) return fail(cipher.error());
        enciphered = std::move(*cipher);
        request.query.emplace_back("params", *enciphered);
    }
    if (!call.form.empty()) http_client::set_form_body(request, call.form);

    // Taken once, because the Date header must repeat exactly the date that was signed.
    const std::string date = format_189_date(clock().system_now());
    std::string signed_text = "SessionKey=" + signing_key + "&Operate=" + http_method_verb(call.method) +
                              "&RequestURI=" + request_uri + "&Date=" + date;
    if (enciphered) signed_text += "&params=" + *enciphered;

    request.headers.set("User-Agent", kCloud189UserAgent);
    // The call's headers come after the default User-Agent but before the three signing headers,
    // so that a header of the same name in the call does not have the last word over the
    // signature.
    for (const auto& [name, value] : call.headers) request.headers.set(name, value);
    request.headers.set("SessionKey", signing_key);
    request.headers.set("Signature", hmac_sha1_hex(signed_text, signing_secret));
    request.headers.set("Date", date);
    return request;
}

// Expects "code" and "msg", not the "errorCode" and "errorMsg" of a session complaint. Both must
// be text; a numeric "code", for instance, leads to the excerpt instead.
CoreError cloud189_reply_error(const std::string& body, const std::string& user) {
    auto json = parse_strict_json(body);
    if (json && json->is_object()) {
        auto code = read_required<std::string>(*json, "code");
        auto message = read_required<std::string>(*json, "msg");
        if (code && message) return CoreError::cloud_api(kCloud189Name, user, std::move(*code), std::move(*message));
    }
    return CoreError(ErrorKind::InvalidJsonString, http_client::reply_excerpt(body));
}

Task<Result<std::string>> request_189(Cloud189API& api, Cloud189Call call) {
    // Refuses a malformed URL before the client or the login record is touched.
    if (auto parsed = boost::urls::parse_absolute_uri(call.url); !parsed) {
        co_return fail(url_parse_error(parsed.error(), http_client::redact_text(call.url)));
    }
    int budget = kCloud189Renewals;
    auto client = api.http_client();
    for (;;) {
        // The login record is read anew in each round; a copy taken before the loop would keep
        // signing with the rejected key after a renewal.
        auto request = build_189_request(call, api.read_login_info_189());
        if (!request) co_return fail(request.error());
        auto reply = co_await client->send(std::move(*request));
        // Failures to send or to read the body end the call at once; only a session complaint
        // leads to another attempt.
        if (!reply) co_return fail(reply.error());
        auto body = co_await reply->text(kReplyBodyLimit);
        if (!body) co_return fail(body.error());
        if (reply->is_success()) co_return std::move(*body);

        TV_WARN(kCloud189Target, "189 request {} error {}", http_client::redact_text(call.url),
                http_client::reply_excerpt(*body));
        --budget;
        // The budget of 5 drops to 4 at the first failed reply and to 0 at the fifth, which may
        // still renew. A sixth makes it -1 and is returned as an error, so a call sends at most
        // six attempts. A body that is no session complaint gives an empty optional, which never
        // equals the text.
        if (budget >= 0 && cloud189_session_error_code(*body) == kInvalidSessionKey) {
            // If the renewal fails, its own error is returned in place of the session complaint
            // that led to it.
            if (auto renewed = co_await refresh_189_session(api, client); !renewed) co_return fail(renewed.error());
            continue;
        }
        co_return fail(cloud189_reply_error(*body, api.user_name()));
    }
}

}  // namespace cloudapi::storages::api189
