/*
 * Turns each WebDAV operation into one HTTP request, and its outcome into a value or a WebDAV
 * error. A method builds the request, makes a StallGuard for this one exchange and sends both
 * through exchange; then propfind reads the listing, while the other operations let judge turn the
 * status into success or refusal. The guard is shared along that path, and each stage arms it
 * again for its own wait. During an upload next_put_piece also drives the guard, as the transport
 * pulls the body.
 */
#include "api/webdav/client.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "api/webdav/multistatus.hpp"
#include "api/webdav/webdav_error.hpp"
#include "http_client/text_decode.hpp"
#include "http_client/url.hpp"

namespace cloudapi::api {

namespace {

// The most of a refusal's body that is read for its error document.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;
// Upload bytes are handed to the transport in pieces of this size, so that
// the stall guard sees progress within a large chunk.
constexpr std::size_t kPutPiece = 1024 * 1024;

std::string failure_text(const CoreError& error) {
    const bool address = error.kind() == ErrorKind::InvalidUrl || error.kind() == ErrorKind::InvalidInput;
    return fmt::format("{} failure: {}", address ? "address" : "transport", error.display());
}

// The upload body as the transport pulls it: the caller's chunks cut into
// pieces, the guard disarmed while the caller produces and armed while the
// server has data to take.
struct PutSource {
    http_client::BodyProducer next;
    std::shared_ptr<StallGuard> guard;
    Clock::Duration idle;
    std::string pending;
    std::size_t offset = 0;
};

Task<Result<std::optional<std::string>>> next_put_piece(std::shared_ptr<PutSource> source) {
    // A fresh source has an empty pending and offset 0, so the first call fetches. Being a loop,
    // it also passes over empty chunks instead of handing out an empty piece.
    while (source->offset >= source->pending.size()) {
        source->guard->disarm();
        auto fetched = co_await source->next();
        // Armed again before the result is looked at, so that after the last chunk the guard also
        // covers the wait for the reply.
        source->guard->arm(source->idle);
        if (!fetched) co_return std::unexpected(std::move(fetched.error()));
        if (!*fetched) co_return std::optional<std::string>();
        source->pending = std::move(**fetched);
        source->offset = 0;
    }
    // Being asked for a piece shows that the transport is moving, so each call restarts the idle
    // limit. A chunk of 2.5 MiB goes out as 1, 1 and 0.5 MiB.
    source->guard->arm(source->idle);
    const std::size_t n = std::min(kPutPiece, source->pending.size() - source->offset);
    std::string piece = source->pending.substr(source->offset, n);
    source->offset += n;
    co_return std::optional<std::string>(std::move(piece));
}

}  // namespace

// Dropping the trailing slashes here and the leading ones in address_of leaves exactly one between
// host and path: "h//" and "/a" give "h/a".
WebDavClient::WebDavClient(std::string host, std::shared_ptr<HttpClient> transport,
                           std::string authorization, WebDavTimeouts timeouts)
    : host_(std::move(host)),
      transport_(std::move(transport)),
      authorization_(std::move(authorization)),
      timeouts_(timeouts) {
    while (!host_.empty() && host_.back() == '/') host_.pop_back();
}

std::string WebDavClient::address_of(std::string_view path) const {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return host_ + "/" + std::string(path);
}

HttpRequest WebDavClient::request(std::string method, std::string_view path) const {
    HttpRequest req;
    req.method = std::move(method);
    req.url = address_of(path);
    req.headers.set("Authorization", authorization_);
    return req;
}

Task<Result<HttpResponse>> WebDavClient::exchange(HttpRequest req, std::shared_ptr<StallGuard> guard) const {
    const bool streamed = std::holds_alternative<http_client::StreamBody>(req.body);
    // With the default timeouts a plain request has 90 seconds to be answered. A streamed one gets
    // 30 seconds until its body is first asked for; from then on next_put_piece sets the
    // deadlines.
    guard->arm(streamed ? Clock::Duration(timeouts_.connect)
                        : Clock::Duration(timeouts_.connect + timeouts_.idle));
    auto sent = co_await unless_stalled(*guard, transport_->send(std::move(req)));
    if (!sent) {
        co_return std::unexpected(webdav_error(
            fmt::format("transport failure: no progress from the server for {} ms", timeouts_.idle.count())));
    }
    if (!*sent) co_return std::unexpected(webdav_error(failure_text(sent->error())));
    guard->arm(timeouts_.idle);
    co_return std::move(**sent);
}

Task<Result<std::string>> WebDavClient::read_body(HttpResponse& reply, StallGuard& guard, std::size_t limit,
                                                  OverLimit over_limit) const {
    std::string body;
    // Three layers are unwrapped in turn: an empty outer optional for a stall, an error from the
    // transport, and an empty inner optional for the end of the body. The guard restarts per
    // chunk, so a slow but moving reply is not cut off.
    for (;;) {
        guard.arm(timeouts_.idle);
        auto piece = co_await unless_stalled(guard, reply.next_chunk());
        if (!piece) {
            co_return std::unexpected(webdav_error(fmt::format(
                "transport failure: no progress from the server for {} ms", timeouts_.idle.count())));
        }
        if (!*piece) co_return std::unexpected(webdav_error(failure_text(piece->error())));
        if (!**piece) break;
        // The body held never exceeds limit, so the subtraction cannot wrap. With a limit of
        // 65536, 65000 bytes held and a piece of 1000, Truncate takes 536 and stops. A body of
        // exactly limit bytes passes in both modes.
        if ((***piece).size() > limit - body.size()) {
            if (over_limit == OverLimit::Fail) {
                co_return std::unexpected(webdav_error(fmt::format("reply larger than {} bytes", limit)));
            }
            body += std::string_view(***piece).substr(0, limit - body.size());
            break;
        }
        body += std::string_view(***piece);
    }
    const auto content_type = reply.header("Content-Type");
    co_return http_client::decode_body_text(std::move(body), content_type);
}

Task<VoidResult> WebDavClient::judge(Result<HttpResponse> reply, std::shared_ptr<StallGuard> guard) const {
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // A failure while reading the rest of the body is ignored, since the server has already
    // reported success.
    if (reply->is_success()) {
        // Read to its end so that the connection can serve the next request.
        (void)co_await read_body(*reply, *guard, kErrorBodyLimit, OverLimit::Truncate);
        co_return VoidResult{};
    }
    const int status = reply->status();
    std::string text = fmt::format("server refused with status {} {}", status, reply->reason());
    // The status is what matters; the body only adds the server's words.
    auto body = co_await read_body(*reply, *guard, kErrorBodyLimit, OverLimit::Truncate);
    if (body) {
        // A body that is no error document leaves the message with status and reason alone.
        if (auto doc = parse_error_document(*body)) {
            text += fmt::format(", exception: {}, message: {}", doc->exception, doc->message);
        }
    }
    co_return std::unexpected(webdav_error(std::move(text), status));
}

Task<Result<std::string>> WebDavClient::propfind(std::string_view path, std::string_view depth,
                                                 std::string body) const {
    auto req = request("PROPFIND", path);
    req.headers.set("Depth", std::string(depth));
    req.body = std::move(body);
    auto guard = std::make_shared<StallGuard>();
    auto reply = co_await exchange(std::move(req), guard);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // Any other status fails with this fixed text, even 200, and the body is not read.
    if (reply->status() != 207) co_return std::unexpected(webdav_error("list response code not 207"));
    // Fail and not Truncate, since a cut listing would be incomplete XML.
    co_return co_await read_body(*reply, *guard, kMultistatusLimit, OverLimit::Fail);
}

Task<VoidResult> WebDavClient::mkcol(std::string_view path) const {
    auto guard = std::make_shared<StallGuard>();
    auto reply = co_await exchange(request("MKCOL", path), guard);
    co_return co_await judge(std::move(reply), guard);
}

Task<VoidResult> WebDavClient::remove(std::string_view path) const {
    auto guard = std::make_shared<StallGuard>();
    auto reply = co_await exchange(request("DELETE", path), guard);
    co_return co_await judge(std::move(reply), guard);
}

Task<VoidResult> WebDavClient::move(std::string_view path, std::string_view destination_path,
                                    bool overwrite) const {
    // The destination goes out as a URL, with the bytes a URL cannot hold encoded.
    auto destination = http_client::prepare_url(address_of(destination_path), {});
    // An unusable destination fails before anything is sent.
    if (!destination) co_return std::unexpected(webdav_error(failure_text(destination.error())));
    auto req = request("MOVE", path);
    req.headers.set("Destination", destination->text);
    // Without this header a WebDAV server treats the move as allowed to overwrite.
    if (!overwrite) req.headers.set("Overwrite", "F");
    auto guard = std::make_shared<StallGuard>();
    auto reply = co_await exchange(std::move(req), guard);
    co_return co_await judge(std::move(reply), guard);
}

Task<VoidResult> WebDavClient::put(std::string_view path, std::uint64_t size,
                                   http_client::BodyProducer next) const {
    auto guard = std::make_shared<StallGuard>();
    auto source = std::make_shared<PutSource>();
    source->next = std::move(next);
    source->guard = guard;
    source->idle = timeouts_.idle;
    auto req = request("PUT", path);
    req.headers.set("Content-Type", "application/octet-stream");
    http_client::StreamBody body;
    body.size = size;
    // The lambda shares ownership of source, so the chunk state and the guard live as long as the
    // body does.
    body.next = [source]() { return next_put_piece(source); };
    req.body = std::move(body);
    auto reply = co_await exchange(std::move(req), guard);
    co_return co_await judge(std::move(reply), guard);
}

}  // namespace cloudapi::api
