// Reading a 115 web account's files: the download address of a file comes
// from the pro API's "/app/chrome/downurl" in the RSA form of the request
// cipher; every range request of it carries the session cookie and the
// cookies of the address's reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storages/api115/cloud115_api.hpp"
#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::storages::api115 {

using kit::Result;
using kit::Task;
using vfs::entry::Entry;
using vfs::provider::DownloadUrl;
using vfs::provider::HeaderList;

struct EncryptedDownloadUrl {
    std::string url;
    // The Set-Cookie values of the reply, in order.
    std::vector<std::string> cookies;
    std::string file_id;
};

// One enciphered request for the pick code (one throttle unit). Failures:
// the cipher's, the HTTP client's, CloudApiError for a reply that is not
// the expected record (an error envelope, or code "0" for anything else),
// PermissionDenied "<payload> get encrypted download url error from server:
// <msg>" when the reply's state is false, InvalidJsonString for a
// deciphered text that is not JSON, GeneralFailure "<payload>
// get_encrypted_download_url error: no url found in result <text>" when no
// entry (keys in byte order) holds a text at url.url. A status outside
// 2xx is logged and its body judged like any other.
Task<Result<EncryptedDownloadUrl>> get_encrypted_download_url(const Cloud115API& api, std::string pick_code);

// Scheme, host, port, the path segments as the URL serializes them and the
// query; user, password and fragment dropped. InvalidData for a text that
// is no URL or has no host.
Result<std::string> rebuild_download_url(std::string_view url);

// The address of a file entry: RapidUpload (fatal) "rapid upload failed"
// for a corrupted entry and InvalidData "get_download_url error: no
// pickcode" without a pick code, neither retried; otherwise up to 3
// attempts, each failure logged at WARN and followed by a 0.5 s pause, the
// last failure returned.
Task<Result<DownloadUrl>> get_download_url_115(const Cloud115API& api, const Entry& entry);

// The Cookie field of a range request: the session cookie, ";", the
// address's cookies joined with "; ", ";". InvalidInput when that cannot be
// a header value.
Result<HeaderList> download_request_headers_115(const Cloud115API& api, const std::vector<std::string>& cookies);

}  // namespace cloudapi::storages::api115
