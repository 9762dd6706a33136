/*
 * Obtains a file's download address and the headers needed to read from it. An entry's pick code
 * is enciphered and posted, the reply is deciphered with the same key, and the address found in it
 * is rebuilt into a form a strict URL parser accepts. The retry loop wraps both the request and
 * the rebuilding, so each attempt starts with a new key. The reply's cookies travel with the
 * address in DownloadUrl and must be given back when the range request headers are built. The
 * Cloud115API methods at the end are thin entries to these functions.
 */
#include "storages/api115/download_url.hpp"

#include <chrono>
#include <utility>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "storages/api115/cipher.hpp"
#include "storages/api115_common/download_address.hpp"
#include "storages/api115_common/reply_envelopes.hpp"
#include "storages/api115_common/url_expiry.hpp"
#include "storages/login_records.hpp"
#include "settings/deployment_urls.hpp"
#include "http_client/http_client.hpp"
#include "http_client/redact.hpp"
#include "kit/logging/logging.hpp"
#include "kit/clock.hpp"
#include "kit/utf8.hpp"
#include "storages/api115/log_target.hpp"

namespace cloudapi::storages::api115 {

using http_client::FormFields;
using http_client::HttpRequest;
using kit::CoreError;
using kit::ErrorKind;
using kit::FileTime;
using kit::OrderedJson;
using kit::RapidUploadFailure;
using kit::Result;
using kit::Task;
using kit::clock;
using kit::fail;
using kit::parse_strict_json;
using kit::throttler_consume;
using kit::utf8_lossy;
using settings::DeploymentUrl;
using settings::deployment_address;
using vfs::entry::Entry;
using vfs::provider::DownloadUrl;
using vfs::provider::HeaderList;

namespace {

// Must stay at least 1: after the loop the last error is dereferenced without a check.
constexpr int kAttempts = 3;
constexpr auto kRetryPause = std::chrono::milliseconds(500);
// Upper bound passed when reading the reply body: 4 << 20 is 4194304 bytes, or 4 MiB.
constexpr std::size_t kReplyLimit = 4 << 20;

// The outer, readable layer of the reply. The address is not here yet: data is still enciphered
// and opens only with the key of the request that was sent.
struct EncryptedDownloadUrlResult {
    bool state = false;
    std::string msg;
    std::string data;
};

// Passed to judge_115_reply as the reader of the expected record, so an error returned here
// becomes part of that function's verdict on the reply.
Result<EncryptedDownloadUrlResult> read_result(const OrderedJson& value) {
    auto record = api115_common::RecordReader::open(value, {"state", "msg", "data"}, "EncryptedDownloadUrlResult");
    if (!record) return fail(std::move(record.error()));
    EncryptedDownloadUrlResult result;
    TV_READ_MEMBER(result.state, record->required<bool>("state"));
    TV_READ_MEMBER(result.msg, record->required<std::string>("msg"));
    TV_READ_MEMBER(result.data, record->required<std::string>("data"));
    return result;
}

std::string pairs_notation(const FormFields& fields) { return "Some(" + http_client::redacted_pairs(fields) + ")"; }

// Bytes a server may leave raw in an address but a strict URL parser
// refuses: controls, space, non-ASCII and a few punctuation marks.
std::string escape_loose_bytes(std::string_view url) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(url.size());
    for (const char c : url) {
        // The unsigned value matters: a byte of 0x80 or above could be negative as a plain char
        // and index outside kDigits. A space (0x20) becomes "%20" and "|" (0x7C) becomes "%7C".
        // The percent sign itself is not escaped, so sequences that are already encoded are not
        // encoded twice.
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}' ||
            c == '|' || c == '\\' || c == '^') {
            out += '%';
            out += kDigits[b >> 4];
            out += kDigits[b & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

Result<std::string> rebuild_download_url(std::string_view url) {
    // The parsed URL is a view into this string, so it has to live until the rebuilding is done.
    const std::string escaped = escape_loose_bytes(url);
    auto parsed = boost::urls::parse_uri(escaped);
    // Parsing alone is not enough: "a:b" is a valid URI with a scheme and a path but no host to
    // connect to.
    if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) {
        return fail(ErrorKind::InvalidData, "get_download_url error: the download url is not usable");
    }
    std::string rebuilt = std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_host());
    // The port stays: the address names where the data lies.
    if (parsed->has_port()) rebuilt += ":" + std::string(parsed->port());
    // Segments and query are copied in encoded form, so no escape is decoded on the way: "/a
    // b?t=1#x" comes out as "/a%20b?t=1".
    for (const auto segment : parsed->encoded_segments()) {
        rebuilt += "/";
        rebuilt += std::string_view(segment);
    }
    if (parsed->has_query()) rebuilt += "?" + std::string(parsed->encoded_query());
    return rebuilt;
}

Task<Result<EncryptedDownloadUrl>> get_encrypted_download_url(const Cloud115API& api, std::string pick_code) {
    // One key serves both directions: it goes into the enciphered request and is needed again to
    // decipher the reply, so it must be kept until then.
    const std::string key = random_alphanumeric_key();
    // For pick code "abc" this is {"pickcode":"abc"}. The same text opens two of the error
    // messages below.
    const std::string payload = nlohmann::json({{"pickcode", pick_code}}).dump();
    auto data = rsa_encrypt_with_public_key(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                                      payload.size()),
                                            key, api.cipher());
    if (!data) co_return fail(std::move(data.error()));
    auto url = deployment_address(DeploymentUrl::Cloud115ProApi, "/app/chrome/downurl");
    if (!url) co_return fail(std::move(url.error()));
    // Checked before the throttle, so a cookie that cannot be sent uses up no request unit.
    if (!http_client::is_valid_header_value(api.cookie_string())) {
        co_return fail(ErrorKind::InvalidInput, "the 115 session cookie cannot be sent as a header value");
    }
    FormFields query{{"t", std::to_string(current_unix_seconds())}};
    FormFields form{{"data", std::move(*data)}};

    co_await throttler_consume(*api.throttle_for_url(*url), 1);
    // Built before the query is moved into the request, and kept for the warning about an
    // unsuccessful status further down.
    const std::string described = fmt::format("request {} method:Post query: {}, data: {}", *url,
                                              pairs_notation(query), pairs_notation(form));
    TV_DEBUG(kTarget, "{}", described);

    HttpRequest request;
    request.method = "POST";
    request.url = *url;
    request.query = std::move(query);
    http_client::set_form_body(request, form);
    request.headers.set("Cookie", api.cookie_string());
    request.headers.set("User-Agent", api.user_agent());
    auto response = co_await api.http_client()->send(std::move(request));
    if (!response) co_return fail(std::move(response.error()));
    // These belong to the address in this reply; download_request_headers_115 later adds them to
    // the session cookie.
    std::vector<std::string> cookies;
    for (const auto value : response->headers().get_all("Set-Cookie")) cookies.push_back(utf8_lossy(value));
    auto body = co_await response->text(kReplyLimit);
    if (!body) co_return fail(std::move(body.error()));
    if (!response->is_success()) TV_WARN(kTarget, "{} result {}", described, http_client::reply_excerpt(*body));

    auto judged = api115_common::judge_115_reply(*body, read_result);
    // Index 1 holds the error and index 0 the record that read_result produced.
    if (judged.index() == 1) co_return fail(api115_common::cloud115_error_to_core_error(std::get<1>(judged)));
    const auto& result = std::get<0>(judged);
    if (!result.state) {
        co_return fail(ErrorKind::PermissionDenied,
                       payload + " get encrypted download url error from server: " + result.msg);
    }
    auto plain = rsa_decode_pubkey(result.data, key, api.cipher());
    if (!plain) co_return fail(std::move(plain.error()));
    // Invalid UTF-8 is replaced first, so both the JSON parser and the error texts below get
    // well-formed text.
    const std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    auto answer = parse_strict_json(text);
    if (!answer) co_return fail(ErrorKind::InvalidJsonString, http_client::reply_excerpt(text));
    if (auto link = api115_common::first_download_address(*answer)) {
        co_return EncryptedDownloadUrl{std::move(link->url), std::move(cookies), std::move(link->key)};
    }
    co_return fail(ErrorKind::GeneralFailure,
                   payload + " get_encrypted_download_url error: no url found in result " + text);
}

Task<Result<DownloadUrl>> get_download_url_115(const Cloud115API& api, const Entry& entry) {
    if (entry.is_corrupted()) co_return fail(CoreError::rapid_upload(RapidUploadFailure::Case::Fatal, "rapid upload failed"));
    const auto pick_code = entry.get_custom_data();
    if (!pick_code || pick_code->empty()) {
        co_return fail(ErrorKind::InvalidData, "get_download_url error: no pickcode");
    }
    std::optional<CoreError> last;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // A failed request and an address that cannot be rebuilt are treated alike: both count as
        // a failed attempt and lead to a new request.
        auto address = co_await get_encrypted_download_url(api, *pick_code);
        Result<std::string> rebuilt = address ? rebuild_download_url(address->url)
                                              : Result<std::string>(std::unexpected(address.error()));
        if (rebuilt) {
            DownloadUrl url;
            // The expiry is read from the address before the next line moves that string away. The
            // cookies can be moved as well, since a rebuilt address implies that the request
            // succeeded.
            url.expire_time = api115_common::parse_url_expire_time(*rebuilt);
            url.url = std::move(*rebuilt);
            url.cookies = std::move(address->cookies);
            co_return url;
        }
        TV_WARN(kTarget, "get_download_url failed: {}", rebuilt.error().display());
        last = std::move(rebuilt.error());
        // The pause follows the final failure too, so three failed attempts add 1.5 s in total.
        co_await clock().sleep(kRetryPause);
    }
    co_return fail(std::move(*last));
}

Result<HeaderList> download_request_headers_115(const Cloud115API& api, const std::vector<std::string>& cookies) {
    // With session cookie "A=1" and address cookies "B=2" and "C=3" the value is "A=1;B=2; C=3;".
    // With no address cookies it is "A=1;;".
    std::string value = api.cookie_string() + ";";
    for (std::size_t i = 0; i < cookies.size(); ++i) {
        if (i != 0) value += "; ";
        value += cookies[i];
    }
    value += ";";
    if (!http_client::is_valid_header_value(value)) {
        return fail(ErrorKind::InvalidInput, "the 115 download cookie cannot be sent as a header value");
    }
    return HeaderList{{"cookie", std::move(value)}};
}

}  // namespace cloudapi::storages::api115

namespace cloudapi::storages::api115 {

Task<Result<DownloadUrl>> Cloud115API::get_download_url(const Entry& entry) {
    co_return co_await get_download_url_115(*this, entry);
}

// Uses the same parser as get_download_url_115, so both give the same expiry for the same address.
std::optional<FileTime> Cloud115API::download_url_expiry(std::string_view url) const {
    return api115_common::parse_url_expire_time(url);
}

// The entry plays no part. The cookies should be those returned in DownloadUrl for the address
// being read.
Task<Result<HeaderList>> Cloud115API::download_request_headers(const Entry&, std::vector<std::string> cookies) {
    co_return download_request_headers_115(*this, cookies);
}

}  // namespace cloudapi::storages::api115
