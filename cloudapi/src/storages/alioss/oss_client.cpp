/*
 * Builds the signed headers and the URL for requests to the object store. sign_oss_request stamps
 * the date and token into the headers, has oss_string_to_sign lay out the text from those same
 * headers, and stores the resulting HMAC as Authorization. build_oss_url must then be given the
 * same key and query, or the signature will not match the request. After signing, the headers that
 * went into the text must stay unchanged.
 */
#include "storages/alioss/oss_client.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "kit/clock.hpp"

namespace cloudapi::storages::alioss {

using http_client::HttpClient;
using http_client::HttpHeaders;
using kit::ErrorKind;
using kit::FileTime;
using kit::VoidResult;
using kit::clock;
using kit::fail;
using kit::filetime_from_system_clock;
using kit::filetime_to_system_clock;

namespace {

// Query names that take part in the signature; a parameter not listed here, such as
// part-number-marker, is sent but not signed. The array size must equal the number of entries:
// surplus slots would be empty names, and an empty query would then match one of them.
constexpr std::array<std::string_view, 46> kSubResources = {
    "acl",          "uploadId",       "partNumber",        "uploads",          "cors",
    "logging",      "website",        "delete",            "referer",          "lifecycle",
    "security-token", "append",       "position",          "x-oss-process",    "restore",
    "bucketInfo",   "stat",           "symlink",           "location",         "qos",
    "policy",       "tagging",        "requestPayment",    "x-oss-traffic-limit", "objectMeta",
    "encryption",   "versioning",     "versionId",         "versions",         "live",
    "status",       "comp",           "vod",               "startTime",        "endTime",
    "inventory",    "continuation-token", "inventoryId",   "callback",         "callback-var",
    "x-oss-request-payer", "worm",    "wormId",            "wormExtend",       "x-oss-enable-sha1",
    "sequential",
};

bool visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 32 && b <= 126);
    });
}

// A header that is absent or holds characters outside tab and printable ASCII yields an empty
// string. The caller still adds the line break, so the lines after it keep their positions in the
// signed text.
std::string signed_value(const HttpHeaders& headers, std::string_view name) {
    auto value = headers.get(name);
    if (!value || !visible_ascii(*value)) return {};
    return std::string(*value);
}

// Converts ASCII letters only and so does not depend on the process locale.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

OssClient create_oss_client(std::string access_key_id, std::string access_key_secret, std::string endpoint,
                            std::string security_token, std::string bucket, std::shared_ptr<HttpClient> api_client,
                            std::shared_ptr<HttpClient> data_client) {
    // Initialisation is by position and the first five values are all strings, so two swapped
    // arguments would still compile.
    return OssClient{std::move(access_key_id), std::move(access_key_secret), std::move(endpoint),
                     std::move(security_token), std::move(bucket), std::move(api_client), std::move(data_client)};
}

bool is_oss_sub_resource(std::string_view piece) {
    // Without '=' the whole piece is the name, so "uploads" and "partNumber=3" are both
    // recognised. The match is exact and case-sensitive.
    const std::string_view key = piece.substr(0, piece.find('='));
    return std::find(kSubResources.begin(), kSubResources.end(), key) != kSubResources.end();
}

std::string oss_date(FileTime time) {
    // The names are spelled out here so that the date is English under any locale. The Unix epoch
    // gives "Thu, 01 Jan 1970 00:00:00 GMT".
    static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    using namespace std::chrono;
    // floor rounds towards the past, so a time before 1970 also gets the right day and a
    // non-negative time of day.
    const auto point = floor<seconds>(filetime_to_system_clock(time));
    const auto day = floor<days>(point);
    const year_month_day date{day};
    const hh_mm_ss clock_time{point - day};
    const weekday week{day};
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02u %s %04d %02ld:%02ld:%02ld GMT", kDays[week.c_encoding()],
                  static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                  static_cast<int>(date.year()), static_cast<long>(clock_time.hours().count()),
                  static_cast<long>(clock_time.minutes().count()), static_cast<long>(clock_time.seconds().count()));
    return text;
}

// For a part upload the text is PUT, the MD5, an empty Content-Type line, the date, the sorted
// x-oss- headers one per line, and then the bucket and key followed by "?partNumber=3&uploadId="
// and the id.
std::string oss_string_to_sign(const OssClient& client, std::string_view verb, std::string_view object_key,
                               std::string_view query, const HttpHeaders& headers) {
    std::vector<std::pair<std::string, std::string>> oss_headers;
    for (const auto& [name, value] : headers.fields()) {
        std::string lowered = lower(name);
        if (lowered.find("x-oss-") == std::string::npos) continue;
        oss_headers.emplace_back(std::move(lowered), visible_ascii(value) ? value : std::string());
    }
    // Headers with equal names keep the order in which they were set, since only the names are
    // compared.
    std::stable_sort(oss_headers.begin(), oss_headers.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<std::string_view> pieces;
    // The last piece has no '&' after it, so the loop ends after handling a piece and not before.
    // An empty query gives one empty piece, which is not a listed name.
    for (std::size_t start = 0;;) {
        const auto amp = query.find('&', start);
        const auto piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (is_oss_sub_resource(piece)) pieces.push_back(piece);
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    // Sorts by bytes over the whole piece, value included, which makes the signed text independent
    // of the order in the query.
    std::sort(pieces.begin(), pieces.end());
    std::string sub_resources;
    for (const auto& piece : pieces) {
        sub_resources += sub_resources.empty() ? '?' : '&';
        sub_resources += piece;
    }

    std::string text(verb);
    text += '\n';
    text += signed_value(headers, "Content-MD5");
    text += '\n';
    text += signed_value(headers, "Content-Type");
    text += '\n';
    text += signed_value(headers, "Date");
    text += '\n';
    for (const auto& [name, value] : oss_headers) {
        text += name;
        text += ':';
        text += value;
        text += '\n';
    }
    text += '/';
    // Without a bucket the resource is a bare slash and the object key is left out.
    if (!client.bucket.empty()) {
        text += client.bucket;
        text += '/';
        text += object_key;
    }
    text += sub_resources;
    return text;
}

VoidResult sign_oss_request(const OssClient& client, std::string_view verb, std::string_view object_key,
                            std::string_view query, HttpHeaders& headers) {
    // All checks run before the first header is set, so a failure leaves `headers` untouched. The
    // secret is not checked because it feeds only the HMAC and never becomes a header value.
    if (!http_client::is_valid_header_value(client.security_token) ||
        !http_client::is_valid_header_value(client.access_key_id)) {
        return fail(ErrorKind::InvalidInput, "object storage credentials hold a control character");
    }
    for (const auto& [name, value] : headers.fields()) {
        if (!http_client::is_valid_header_value(value)) {
            return fail(ErrorKind::InvalidInput, "object storage header " + name + " holds a control character");
        }
    }
    // Date and token must be in place before the text is built, because both are part of it.
    // Authorization comes last, as it carries the signature over that text.
    headers.set("Date", oss_date(filetime_from_system_clock(clock().system_now())));
    headers.set("x-oss-security-token", client.security_token);
    const std::string text = oss_string_to_sign(client, verb, object_key, query, headers);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), client.access_key_secret.data(), static_cast<int>(client.access_key_secret.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length);
    // The raw 20-byte SHA-1 digest is encoded, not its hex form, giving 28 characters.
    const std::string signature =
        base64_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
    headers.set("Authorization", "OSS " + client.access_key_id + ":" + signature);
    return {};
}

std::string build_oss_url(const OssClient& client, std::string_view object_key, std::string_view query) {
    std::string_view host = client.endpoint;
    std::string scheme = "https://";
    // An endpoint without a scheme gets https, and an explicit http is kept. The scheme is cut off
    // because the bucket name has to go in front of the host.
    if (host.starts_with("https://")) {
        host.remove_prefix(8);
    } else if (host.starts_with("http://")) {
        scheme = "http://";
        host.remove_prefix(7);
    }
    std::string url = scheme;
    url += client.bucket;
    url += '.';
    url += host;
    url += '/';
    // Key and query are appended as they are, without percent-encoding, and the question mark is
    // written even for an empty query.
    url += object_key;
    url += '?';
    url += query;
    return url;
}

std::string base64_encode(std::string_view bytes) {
    // Each started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock also writes a
    // terminating zero. For 16 bytes that is 4 * 6 + 1 = 25; the resize below then drops the zero
    // and leaves 24.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

// Encodes the 16 raw digest bytes, so the result is 24 characters long, even for empty data.
std::string oss_content_md5(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace cloudapi::storages::alioss
