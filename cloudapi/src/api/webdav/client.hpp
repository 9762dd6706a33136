// The WebDAV client of one account: requests to paths below the account's
// address, sent with pre-emptive Basic authentication (the server is never
// asked for a challenge, so Digest is never used) through the account's
// transport, each watched by a stall guard. Every failure is a
// WebDavClientError: transport failures, address failures, replies that do
// not read ("list response code not 207", XML errors) and refusals (a
// status outside 200-299, carrying the status and the exception and
// message of an XML error body when there is one).
//
// Copies share the transport; the client holds no mutable state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/webdav/stall_guard.hpp"
#include "core_error.hpp"
#include "http_client.hpp"
#include "util/task.hpp"

namespace cloudapi::api {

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
    // MOVE to the destination path below the same address. Without
    // `overwrite` the server is told not to replace an existing target
    // ("Overwrite: F").
    Task<VoidResult> move(std::string_view path, std::string_view destination_path,
                          bool overwrite) const;
    // PUT of a streamed body of exactly `size` bytes (Content-Length).
    // `next` gives the pieces; the guard sees each piece taken.
    Task<VoidResult> put(std::string_view path, std::uint64_t size, http_client::BodyProducer next) const;

private:
    HttpRequest request(std::string method, std::string_view path) const;
    // Sends under the guard; a transport failure or a stall becomes a
    // WebDavClientError.
    Task<Result<HttpResponse>> exchange(HttpRequest request, std::shared_ptr<StallGuard> guard) const;
    // Success for 200-299; a refusal otherwise.
    Task<VoidResult> judge(Result<HttpResponse> reply, std::shared_ptr<StallGuard> guard) const;
    // What a body longer than the limit gives: its first `limit` bytes, or
    // a failure.
    enum class OverLimit : std::uint8_t { Truncate, Fail };
    Task<Result<std::string>> read_body(HttpResponse& reply, StallGuard& guard, std::size_t limit,
                                        OverLimit over_limit) const;

    std::string host_;
    std::shared_ptr<HttpClient> transport_;
    std::string authorization_;
    WebDavTimeouts timeouts_;
};

}  // namespace cloudapi::api
