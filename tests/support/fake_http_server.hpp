// An HTTP/1.1 server on 127.0.0.1 (a free port) for tests, faking cloud APIs
// and the account service. It runs on its own thread; routes answer scripted
// replies and every request is recorded. With tls, it serves HTTPS with a
// throwaway self-signed certificate for 127.0.0.1 and localhost made at
// start; clients trust certificate_pem().
//
//   FakeHttpServer server;
//   server.on("POST", "/open/folder/add", [](const FakeRequest& r) {
//       return FakeResponse::json(200, {{"state", true}});
//   });
//   server.on("GET", "/down/*", FakeResponse::pattern(100 << 20));
//   ... client calls server.url("/open/folder/add") ...
//   EXPECT_EQ(server.requests("POST", "/open/folder/add").size(), 1u);
//
// The newest matching route answers, so a test can override a fixture's
// route; HEAD falls back to the GET routes (the reply goes without its
// body). A request no route takes gets 404 "no fake route for <method>
// <path>"; a handler that throws gets 500 with the exception's text.
// Handlers run on the server's thread, one at a time; a mutable lambda keeps
// its state from one request to the next.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_http_message.hpp"

namespace cloudapi::testing {

class FakeHttpServer {
public:
    struct Options {
        bool tls = false;
    };

    FakeHttpServer();
    explicit FakeHttpServer(Options options);
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;
    // Stops at once: replies still delayed or streaming are cut off.
    ~FakeHttpServer();

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>" (https with tls).
    std::string base_url() const;
    // base_url() + path_and_query.
    std::string url(std::string_view path_and_query) const;
    // The server's certificate in PEM; empty without tls.
    const std::string& certificate_pem() const;

    // `method` "*" takes every method. Routes may be added at any time.
    FakeHttpServer& on(std::string_view method, std::string_view pattern, FakeHandler handler);
    FakeHttpServer& on(std::string_view method, std::string_view pattern, FakeResponse response);

    // Every request so far, in arrival order.
    std::vector<FakeRequest> requests() const;
    // Those with this method and this exact (encoded) path.
    std::vector<FakeRequest> requests(std::string_view method, std::string_view path) const;
    void clear_requests();
    // Connections accepted so far.
    std::uint64_t connections() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace cloudapi::testing
