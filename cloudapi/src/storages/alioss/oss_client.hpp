// The object-storage (OSS) client of the uploaders that write to 115's and
// Xunlei's buckets: temporary credentials with endpoint and bucket, the
// header signature (version 1, with a security token) and request URLs.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kit/core_error.hpp"
#include "http_client/http_client.hpp"
#include "kit/filetime.hpp"

namespace cloudapi::storages::alioss {

using http_client::HttpClient;
using http_client::HttpHeaders;
using kit::FileTime;
using kit::VoidResult;

struct OssClient {
    std::string access_key_id;
    std::string access_key_secret;
    // A host name, with or without "http://" or "https://".
    std::string endpoint;
    std::string security_token;
    std::string bucket;
    // Initiate, list and complete requests.
    std::shared_ptr<HttpClient> api_client;
    // Part uploads.
    std::shared_ptr<HttpClient> data_client;
};

OssClient create_oss_client(std::string access_key_id, std::string access_key_secret, std::string endpoint,
                            std::string security_token, std::string bucket, std::shared_ptr<HttpClient> api_client,
                            std::shared_ptr<HttpClient> data_client);

// True when the query piece's key (before its first "=") is one of the
// sub-resources that belong to the signed resource.
bool is_oss_sub_resource(std::string_view piece);

// "Thu, 01 Jan 1970 00:00:00 GMT" in English whatever the locale.
std::string oss_date(FileTime time);

// The text the signature covers (exposed for checks of its exact bytes).
std::string oss_string_to_sign(const OssClient& client, std::string_view verb, std::string_view object_key,
                               std::string_view query, const HttpHeaders& headers);

// Sets "Date" (the process clock), "x-oss-security-token" (even when empty)
// and "Authorization" in `headers`. A header value with a control character
// (the credentials' included) fails with InvalidInput before anything is
// set: such a request is never sent.
VoidResult sign_oss_request(const OssClient& client, std::string_view verb, std::string_view object_key,
                            std::string_view query, HttpHeaders& headers);

// scheme://bucket.host/key?query, the "?" even without a query. An endpoint
// without a scheme is addressed over https; an explicit "http://" stays.
std::string build_oss_url(const OssClient& client, std::string_view object_key, std::string_view query);

// Base64 of the body's MD5 (24 characters).
std::string oss_content_md5(std::string_view data);

// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);

}  // namespace cloudapi::storages::alioss
