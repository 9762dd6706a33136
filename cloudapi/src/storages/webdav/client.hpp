// The WebDAV client of one account: requests to paths below the account's
// address, sent with pre-emptive Basic authentication (the server is never
// asked for a challenge, so Digest is never used) through the account's
// transport, each with the account's connect and idle time-outs. Every
// failure is a WebDavClientError: transport failures, address failures,
// replies that do not read ("list response code not 207", XML errors) and
// refusals (a status outside 200-299, carrying the status and the
// exception and message of an XML error body when there is one).
//
// Copies share the transport; the client holds no mutable state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kit/core_error.hpp"
#include "http_client/http_client.hpp"
#include "kit/task.hpp"

namespace cloudapi::storages::webdav {

using http_client::HttpClient;
using http_client::HttpRequest;
using http_client::HttpResponse;
using kit::Result;
using kit::Task;
using kit::VoidResult;

// The account's transport has no overall time limit (uploads and listings
// may take as long as they need), so a server that accepts the connection
// and then goes silent is caught by these instead.
struct WebDavTimeouts {
    // Connecting, TLS handshake included.
    std::chrono::milliseconds connect{30000};
    // The longest time in which not a byte moves either way while the
    // exchange waits on the server (not while an upload waits for its data).
    std::chrono::milliseconds idle{60000};
};

// The most a multistatus reply may hold (a listing of some 100,000 items):
// a larger one fails ("reply larger than ... bytes") instead of growing
// without bound in memory.
inline constexpr std::size_t kMultistatusLimit = 64 * 1024 * 1024;

class WebDavClient {
public:
    WebDavClient(std::string host, std::shared_ptr<HttpClient> transport,
                 std::string authorization, WebDavTimeouts timeouts = {});

    // host without trailing "/", "/", path without leading "/".
    std::string address_of(std::string_view path) const;

    // PROPFIND with the depth header ("0", "1", "infinity") and the XML
    // body; the multistatus text of a 207 reply of at most
    // kMultistatusLimit bytes.
    Task<Result<std::string>> propfind(std::string_view path, std::string_view depth,
                                       std::string body) const;
    Task<VoidResult> mkcol(std::string_view path) const;
    Task<VoidResult> remove(std::string_view path) const;
    // MOVE to the destination path below the same address; the server is
    // told to replace an existing target in the same step ("Overwrite: T")
    // or not to ("Overwrite: F").
    Task<VoidResult> move(std::string_view path, std::string_view destination_path,
                          bool overwrite) const;
    // PUT of a streamed body of exactly `size` bytes (Content-Length).
    Task<VoidResult> put(std::string_view path, std::uint64_t size, http_client::StreamBody body) const;

private:
    HttpRequest request(std::string method, std::string_view path) const;
    // A transport failure becomes a WebDavClientError.
    Task<Result<HttpResponse>> exchange(HttpRequest request) const;
    // Success for 200-299; a refusal otherwise.
    Task<VoidResult> judge(Result<HttpResponse> reply) const;

    std::string host_;
    std::shared_ptr<HttpClient> transport_;
    std::string authorization_;
    WebDavTimeouts timeouts_;
};

}  // namespace cloudapi::storages::webdav
