// Per-request connect and idle time-outs: a server that never finishes the
// handshake, never answers or stops in the middle fails the request with
// the time-out error; waits on our own side (a slow producer, a reader
// that is behind) and a slow but steady server do not.
#include <chrono>
#include <memory>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "http_client/http_client.hpp"
#include "http_test_support.hpp"
#include "support/fake_http_server.hpp"
#include "kit/clock.hpp"

namespace cloudapi {

using cloudapi::kit::ErrorKind;
using cloudapi::kit::FacilityError;
using cloudapi::kit::RealClock;
using cloudapi::kit::Result;
using cloudapi::kit::Task;
using cloudapi::kit::fail;

namespace {

using namespace std::chrono_literals;
using http_client::Client;
using http_client::ClientOptions;
using http_client::Request;
using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::run;

// A socket that takes connections (the kernel completes them) and never
// says a word: a TLS handshake with it never ends.
class MuteListener {
public:
    MuteListener() : fd_(testing::listen_on_loopback(port_, 16)) {}
    // Copying is ruled out because the destructor closes fd_: a copy would close the same
    // descriptor a second time.
    MuteListener(const MuteListener&) = delete;
    MuteListener& operator=(const MuteListener&) = delete;
    ~MuteListener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;  // before fd_: set while fd_ is made
    int fd_ = -1;
};

// Client and request are taken by value, so the coroutine frame owns them across every suspension,
// even when the caller passed temporaries. A failure from send() or from bytes() comes back as the
// same Result type, so the tests need not know at which stage a request ended.
Task<Result<std::string>> fetch(std::shared_ptr<Client> client, Request request,
                                std::chrono::milliseconds read_late = 0ms) {
    auto response = co_await client->send(std::move(request));
    if (!response) co_return fail(std::move(response.error()));
    // A reader that is behind: the transfer pauses meanwhile.
    if (read_late > 0ms) co_await RealClock().sleep(read_late);
    co_return co_await response->bytes();
}

// The ASSERT lines return from this helper only, not from the calling test, so a loop over cases
// goes on after a failed one. Their order matters: error() is read once the reply is known to have
// failed, and facility is dereferenced once get_if has found a FacilityError in the payload.
void expect_timed_out(const Result<std::string>& reply, const char* name) {
    ASSERT_FALSE(reply) << name;
    EXPECT_EQ(reply.error().kind(), ErrorKind::HttpClientError) << name;
    const auto* facility = std::get_if<FacilityError>(&reply.error().payload());
    ASSERT_NE(facility, nullptr) << name;
    EXPECT_EQ(facility->code, CURLE_OPERATION_TIMEDOUT) << name << ": " << facility->text;
}

class TimeOutTest : public ::testing::Test {
protected:
    FakeHttpServer server_;
    // Default options: the time limits under test are set on each Request instead. Declared after
    // server_, so the fixture lets go of the client before the server is destroyed.
    std::shared_ptr<Client> client_ = Client::create(ClientOptions{});

    Request get(const std::string& path, std::chrono::milliseconds idle) {
        Request request;
        request.url = server_.url(path);
        request.idle_timeout = idle;
        return request;
    }
};

TEST_F(TimeOutTest, AHandshakeThatNeverEndsHitsTheConnectTimeOut) {
    MuteListener mute;
    Request request;
    request.url = "https://127.0.0.1:" + std::to_string(mute.port()) + "/";
    // The kernel completes the TCP connection, so this limit can only run out during the TLS
    // handshake: it has to cover both steps, not just the TCP one.
    request.connect_timeout = 300ms;
    expect_timed_out(run(fetch(client_, std::move(request))), "tls handshake");
}

// Each server delay is 20 s against an idle limit of 300 ms, so the limit runs out long before the
// server would go on. The cases differ in what is awaited: the reply's head, the next piece of a
// body, or the answer to an upload.
TEST_F(TimeOutTest, ASilentServerHitsTheIdleTimeOut) {
    server_.on("GET", "/no-head", FakeResponse::text(200, "late").with_delay(20s));
    server_.on("GET", "/stops", FakeResponse::pattern(1 << 20).with_piece_delay(20s));
    server_.on("PUT", "/no-answer", FakeResponse::empty(201).with_delay(20s));
    struct Case {
        const char* name;
        const char* method;
        const char* path;
    };
    for (const auto& c : {Case{"no reply at all", "GET", "/no-head"},
                          Case{"the body stops", "GET", "/stops"},
                          Case{"no reply to an upload", "PUT", "/no-answer"}}) {
        Request request = get(c.path, 300ms);
        request.method = c.method;
        // The 1000 bytes are already in memory, so no producer can cause a wait here; the silence
        // that counts is the server's.
        if (request.method == "PUT") request.body = std::string(1000, 'u');
        expect_timed_out(run(fetch(client_, std::move(request))), c.name);
    }
}

TEST_F(TimeOutTest, WaitsOnOurSideAndSteadyServersAreNotIdle) {
    server_.on("GET", "/steady", FakeResponse::chunks(200, std::vector<std::string>(10, "0123456789"))
                                     .with_piece_delay(50ms));
    server_.on("GET", "/big", FakeResponse::pattern(32u << 20));
    server_.on("PUT", "/slow-producer", FakeResponse::empty(201));

    // Ten pieces 50 ms apart take about 500 ms in all, as long as the idle limit itself, while
    // each gap is a tenth of it. The limit therefore has to measure the time without progress, not
    // the whole transfer.
    auto steady = run(fetch(client_, get("/steady", 500ms)));
    ASSERT_TRUE(steady) << steady.error().display();
    EXPECT_EQ(steady->size(), 100u);

    // The reader sleeps 1000 ms with an idle limit of 300 ms. The size check below then shows that
    // the transfer went on to its full 32 MiB after the pause.
    auto read_late = run(fetch(client_, get("/big", 300ms), 1000ms));
    ASSERT_TRUE(read_late) << read_late.error().display();
    EXPECT_EQ(read_late->size(), 32u << 20);

    Request upload = get("/slow-producer", 300ms);
    upload.method = "PUT";
    // Held by shared_ptr so that the count lives outside the closure: copies of the lambda go on
    // from the same number.
    auto given = std::make_shared<int>(0);
    upload.body = http_client::StreamBody{[given]() -> Task<Result<std::optional<std::string>>> {
                                              // An empty optional ends the stream, here on the
                                              // third call. Two pieces of 10 bytes come before it,
                                              // which matches the size of 20 given with the body.
                                              if (*given == 2) co_return std::optional<std::string>();
                                              ++*given;
                                              // Each piece is 800 ms late, well over the 300 ms
                                              // idle limit, so the request succeeds only if
                                              // waiting for the producer is not counted as idle
                                              // time.
                                              co_await RealClock().sleep(800ms);
                                              co_return std::optional<std::string>(std::string(10, 'p'));
                                          },
                                          20};
    auto produced = run(fetch(client_, std::move(upload)));
    ASSERT_TRUE(produced) << produced.error().display();
    EXPECT_EQ(server_.requests("PUT", "/slow-producer").at(0).body, std::string(20, 'p'));
}

}  // namespace
}  // namespace cloudapi
