#include "storages/webdav/client.hpp"

#include <utility>

#include <fmt/format.h>

#include "storages/webdav/multistatus.hpp"
#include "storages/webdav/webdav_error.hpp"
#include "http_client/url.hpp"

namespace cloudapi::storages::webdav {

using http_client::HttpClient;
using http_client::HttpRequest;
using http_client::HttpResponse;
using kit::CoreError;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VoidResult;

namespace {

// The most of a refusal's body that is read for its error document, and of
// a success's body that is read so that the connection can serve the next
// request.
constexpr std::size_t kSmallBodyLimit = 64 * 1024;

std::string failure_text(const CoreError& error) {
    const bool address = error.kind() == ErrorKind::InvalidUrl || error.kind() == ErrorKind::InvalidInput;
    return fmt::format("{} failure: {}", address ? "address" : "transport", error.display());
}

// The text of a listing answered with anything but 207: the status says what
// went wrong, and a refused sign-in is named as such (the usual cause of a
// 401 or 403 on a listing is a wrong user name or password).
std::string listing_refusal(const HttpResponse& reply) {
    const int status = reply.status();
    std::string text = fmt::format("list response code not 207: {} {}", status, reply.reason());
    if (status == 401 || status == 403) text += ", the server refused the user name or password";
    return text;
}

}  // namespace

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
    req.connect_timeout = timeouts_.connect;
    req.idle_timeout = timeouts_.idle;
    return req;
}

Task<Result<HttpResponse>> WebDavClient::exchange(HttpRequest req) const {
    auto sent = co_await transport_->send(std::move(req));
    if (!sent) co_return std::unexpected(webdav_error(failure_text(sent.error())));
    co_return std::move(*sent);
}

Task<VoidResult> WebDavClient::judge(Result<HttpResponse> reply) const {
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->is_success()) {
        // Read to its end so that the connection can serve the next request.
        (void)co_await reply->bytes(kSmallBodyLimit);
        co_return VoidResult{};
    }
    const int status = reply->status();
    std::string text = fmt::format("server refused with status {} {}", status, reply->reason());
    // The status is what matters; the body only adds the server's words.
    auto body = co_await reply->text(kSmallBodyLimit);
    if (body) {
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
    auto reply = co_await exchange(std::move(req));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status() != 207) co_return std::unexpected(webdav_error(listing_refusal(*reply)));
    auto text = co_await reply->text(kMultistatusLimit);
    if (!text) {
        if (text.error().kind() == ErrorKind::TooLarge) {
            co_return std::unexpected(webdav_error(fmt::format("reply larger than {} bytes", kMultistatusLimit)));
        }
        co_return std::unexpected(webdav_error(failure_text(text.error())));
    }
    co_return std::move(*text);
}

Task<VoidResult> WebDavClient::mkcol(std::string_view path) const {
    auto reply = co_await exchange(request("MKCOL", path));
    co_return co_await judge(std::move(reply));
}

Task<VoidResult> WebDavClient::remove(std::string_view path) const {
    auto reply = co_await exchange(request("DELETE", path));
    co_return co_await judge(std::move(reply));
}

Task<VoidResult> WebDavClient::move(std::string_view path, std::string_view destination_path,
                                    bool overwrite) const {
    // The destination goes out as a URL, with the bytes a URL cannot hold encoded.
    auto destination = http_client::prepare_url(address_of(destination_path), {});
    if (!destination) co_return std::unexpected(webdav_error(failure_text(destination.error())));
    auto req = request("MOVE", path);
    req.headers.set("Destination", destination->text);
    // Said either way: some servers take a missing header for "F".
    req.headers.set("Overwrite", overwrite ? "T" : "F");
    auto reply = co_await exchange(std::move(req));
    co_return co_await judge(std::move(reply));
}

Task<VoidResult> WebDavClient::put(std::string_view path, std::uint64_t size, http_client::StreamBody body) const {
    auto req = request("PUT", path);
    req.headers.set("Content-Type", "application/octet-stream");
    body.size = size;
    req.body = std::move(body);
    auto reply = co_await exchange(std::move(req));
    co_return co_await judge(std::move(reply));
}

}  // namespace cloudapi::storages::webdav
