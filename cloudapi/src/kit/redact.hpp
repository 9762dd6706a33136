// Keeping secrets out of log lines and error texts: tokens, passwords,
// password digests, cookies and authorization values are masked wherever
// they show (URLs with their user information, query strings and path
// parameters, forms, JSON and form-encoded bodies, bearer values), and long
// texts are cut.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace cloudapi::kit {

inline constexpr std::string_view kRedacted = "<redacted>";

// Reply bodies quoted in errors and log lines are cut to this many bytes.
inline constexpr std::size_t kReplyExcerptLimit = 2048;

// Whether a field of this name holds a secret. Names are compared
// lower-case without separators ("access_key_id" = "AccessKeyId"): names
// containing token, password, passwd, pwd, secret, authorization, cookie,
// session, sessid, credential, signature, apikey, access key, private key,
// verifier (a PKCE code verifier), security token or auth key; the names
// key and sign; and one-time codes: code, "*_code" and camel-case "*Code".
// Error and status codes (errorCode, res_code, errcode, statusCode, errno
// and the like, and a lone "Code") are not secrets: users report them; nor
// is a token's type (token_type).
bool is_secret_name(std::string_view name);

// `text` with secrets masked: user information of URLs, the content of XML
// elements with secret names (and the object store's StringToSign and
// StringToSignBytes; a "code" element is the reply's error code and stays), values of secret names in JSON members
// ("name": value) and in name=value pairs (query strings, path parameters,
// form bodies), and bearer values.
std::string redact_text(std::string_view text);

// What of an outside reply body may be quoted in an error or a log line:
// the body redacted, then cut to kReplyExcerptLimit bytes.
std::string reply_excerpt(std::string_view body);

// `text` with every occurrence of each non-empty value masked, for secrets
// a caller knows by value (its own tokens).
std::string scrub_values(std::string text, std::initializer_list<std::string_view> values);

// An upload or download address as logged: without its query string and
// fragment (where signatures and tokens ride), user information masked.
std::string address_without_query(std::string_view url);

// At most `limit` bytes of `text` (never splitting a UTF-8 sequence), with
// a note of the full length when cut.
std::string cut_text(std::string text, std::size_t limit);

}  // namespace cloudapi::kit
