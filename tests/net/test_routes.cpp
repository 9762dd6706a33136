/*
 * Answers requests by path, each branch driving the ResponseWriter in its own way. A whole answer
 * is one respond() call; a streamed one is send_head(), then write(), then finish(), which may
 * carry trailers. The longer routes are helper coroutines awaited by the dispatcher, and no state
 * is kept between requests. Branches that throw or return without answering leave the outcome to
 * the caller.
 */
#include "net/test_routes.hpp"

#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace cloudapi::net::testing {

using cloudapi::kit::ErrorKind;
using cloudapi::kit::Task;

namespace {

Task<void> echo(Request& request, ResponseWriter& writer) {
    ResponseHead head;
    head.headers.add("Content-Type", "application/octet-stream");
    // The head is sent before any of the body is read, so a later read or write failure can no
    // longer change the status and is thrown instead.
    co_await writer.send_head(std::move(head));
    std::size_t total = 0;
    while (true) {
        auto chunk = co_await request.read_chunk();
        // read_chunk() has three outcomes: an error, an empty optional at the end of the body, or
        // bytes.
        if (!chunk) throw std::runtime_error(chunk.error().display());
        if (!*chunk) break;
        // Must come before the write below, which moves the chunk's bytes away.
        total += (*chunk)->size();
        auto written = co_await writer.write(std::move(**chunk));
        if (!written) throw std::runtime_error(written.error().display());
    }
    HeaderMap trailers;
    // The count is known only after the last chunk, which is why it travels as a trailer and not
    // as a header.
    trailers.add("x-echo-bytes", std::to_string(total));
    co_await writer.finish(std::move(trailers));
}

Task<void> info(Request& request, ResponseWriter& writer) {
    std::string text;
    text += "method: " + request.method() + "\n";
    text += "target: " + request.target() + "\n";
    text += fmt::format("path: {}\nquery: {}\n", request.path(), request.query());
    text += "authority: " + request.authority() + "\n";
    text += fmt::format("version: {}\n", http_version_text(request.version()));
    text += fmt::format("tls: {}\n", request.is_tls());
    // One line for each value, so a repeated header shows up as several lines in order.
    for (auto value : request.headers().get_all("x-test")) text += fmt::format("x-test: {}\n", value);
    if (auto cookie = request.headers().get("cookie")) text += fmt::format("cookie: {}\n", *cookie);
    auto body = co_await request.read_all(1 << 20);
    // The body is read up to 1 MiB. A failed read does not fail the route: the error text takes
    // the place of the size.
    text += fmt::format("body: {}\n", body ? std::to_string(body->size()) : body.error().display());
    // Trailers arrive after the body, so they are looked up once read_all() has finished.
    if (auto check = request.trailers().get("x-check")) text += fmt::format("trailer: {}\n", *check);
    ResponseHead head;
    head.headers.add("Content-Type", "text/plain");
    co_await writer.respond(std::move(head), std::move(text));
}

}  // namespace

Task<void> test_routes(Request& request, ResponseWriter& writer) {
    auto path = request.path();
    if (path == "/hello") {
        ResponseHead head;
        head.headers.add("Content-Type", "text/plain");
        head.headers.add("X-Protocol", std::string(http_version_text(request.version())));
        co_await writer.respond(std::move(head), Bytes("hello"));
    } else if (path == "/echo") {
        co_await echo(request, writer);
    } else if (path == "/info") {
        co_await info(request, writer);
    } else if (path == "/trailers") {
        ResponseHead head;
        head.headers.add("Content-Type", "application/grpc");
        co_await writer.send_head(std::move(head));
        co_await writer.write(Bytes("payload"));
        HeaderMap trailers;
        trailers.add("grpc-status", "0");
        trailers.add("grpc-message", "fine");
        co_await writer.finish(std::move(trailers));
    } else if (path == "/trailers-only") {
        ResponseHead head;
        head.headers.add("content-type", "application/grpc");
        head.headers.add("grpc-status", "12");
        // The gRPC status is already among the head's own headers, so no finish() with trailers
        // follows.
        co_await writer.respond(std::move(head), Bytes());
    } else if (path == "/limited") {
        auto body = co_await request.read_all(1000);
        if (!body) {
            // With the limit of 1000, a body of 1001 bytes gets 413; a read that fails for another
            // reason gets 400.
            co_await writer.respond(body.error().kind() == ErrorKind::TooLarge ? 413 : 400);
        } else {
            ResponseHead head;
            co_await writer.respond(std::move(head), std::to_string(body->size()));
        }
    } else if (path == "/no-response") {
        co_return;
    } else if (path == "/throw") {
        throw std::runtime_error("handler failure for the test");
    } else if (path == "/cut") {
        ResponseHead head;
        co_await writer.send_head(std::move(head));
        co_await writer.write(Bytes("0123456789"));
        // The head and ten bytes have already been given to the writer, so this failure cannot
        // become a 500; the client has to notice it from the way the body ends.
        throw std::runtime_error("cut halfway for the test");
    } else {
        co_await writer.respond(404);
    }
}

}  // namespace cloudapi::net::testing
