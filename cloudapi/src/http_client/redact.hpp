// Keeping secrets out of log lines about HTTP requests: tokens, passwords,
// password digests, cookies and authorization values are masked wherever
// they show (URLs with their user information, query strings and path
// parameters, forms, JSON and form-encoded bodies, bearer values), and long
// texts are cut.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http_client/request.hpp"

namespace cloudapi::http_client {

inline constexpr std::string_view kRedacted = "<redacted>";

// Whether a field of this name holds a secret (case-insensitive): names
// containing token, password, passwd, pwd, secret, authorization, cookie,
// session, sessid, credential, apikey, api_key, access_key, private_key or
// verifier (a PKCE code verifier), and the names code, device_code and key.
bool is_secret_name(std::string_view name);

// `text` with secrets masked: user information of URLs, values of secret
// names in JSON members ("name": value) and in name=value pairs (query
// strings, path parameters, form bodies), and bearer values.
std::string redact_text(std::string_view text);

// [("name", "value"), ...] in debug notation, secret values masked.
std::string redacted_pairs(const FormFields& fields);

// At most `limit` bytes of `text` (never splitting a UTF-8 sequence), with
// a note of the full length when cut.
std::string cut_text(std::string text, std::size_t limit);

}  // namespace cloudapi::http_client
