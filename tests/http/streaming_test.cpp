// Reply bodies stream through a bounded buffer: a consumer that falls behind
// pauses the transfer instead of letting the body pile up in memory, and a
// consumer that gives up (cancelled or gone) ends the transfer on the wire.
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "http_client/http_client.hpp"
#include "http_test_support.hpp"
#include "support/fake_http_server.hpp"
#include "kit/clock.hpp"

namespace cloudapi {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::PieceBuffer;
using cloudapi::kit::RealClock;
using cloudapi::kit::Result;
using cloudapi::kit::Task;
using cloudapi::kit::fail;
using cloudapi::kit::main_runtime;

namespace {

using http_client::Client;
using http_client::ClientOptions;
using http_client::Request;
using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::run;

// Resident memory of this process, in bytes.
std::uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The body is read either as owned pieces or as views into reused buffers.
class SlowConsumerTest : public ::testing::TestWithParam<bool> {};

TEST_P(SlowConsumerTest, KeepsMemoryBounded) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the address sanitizer holds freed memory back, so resident memory says nothing here";
#endif
    const bool views = GetParam();
    constexpr std::uint64_t kSize = 100ull << 20;
    constexpr std::uint64_t kBound = 24ull << 20;
    FakeHttpServer server;
    server.on("GET", "/big", FakeResponse::pattern(kSize));
    auto client = Client::create(ClientOptions{});

    struct Outcome {
        std::uint64_t received = 0;
        std::uint64_t mismatches = 0;
        std::uint64_t peak_growth = 0;
        std::optional<CoreError> error;
    };
    auto consume = [&]() -> Task<Outcome> {
        Outcome outcome;
        Request request;
        request.url = server.url("/big");
        auto response = co_await client->send(std::move(request));
        if (!response) {
            outcome.error = response.error();
            co_return outcome;
        }
        const std::uint64_t baseline = resident_bytes();
        for (std::uint64_t pieces = 0;; ++pieces) {
            PieceBuffer owned;
            std::string_view piece;
            if (views) {
                auto next = co_await response->next_view();
                if (!next) {
                    outcome.error = next.error();
                    break;
                }
                if (!*next) break;
                piece = **next;
            } else {
                auto next = co_await response->next_chunk();
                if (!next) {
                    outcome.error = next.error();
                    break;
                }
                if (!*next) break;
                owned = std::move(**next);
                piece = owned;
            }
            for (std::size_t i = 0; i < piece.size(); ++i) {
                if (piece[i] != testing::fake_pattern_byte(outcome.received + i)) ++outcome.mismatches;
            }
            outcome.received += piece.size();
            // Falls far behind now and then: a long stall early, short ones later.
            if (pieces == 1 || pieces % 64 == 0) {
                co_await RealClock().sleep(std::chrono::milliseconds(pieces == 1 ? 1000 : 20));
                std::uint64_t now = resident_bytes();
                if (now > baseline) outcome.peak_growth = std::max(outcome.peak_growth, now - baseline);
            }
        }
        co_return outcome;
    };
    Outcome outcome = run(consume());
    ASSERT_FALSE(outcome.error) << outcome.error->display();
    EXPECT_EQ(outcome.received, kSize);
    EXPECT_EQ(outcome.mismatches, 0u);
    EXPECT_LT(outcome.peak_growth, kBound);
}

INSTANTIATE_TEST_SUITE_P(Reading, SlowConsumerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "views" : "owned_pieces"; });

// Two replies streaming at full speed share the engine: while one waits for
// its head (the server holds it back a little), the other waits for its turn
// after each share of its body, and both bodies still arrive whole and in
// order, also when one consumer falls behind now and then.
class SharedEngineTest : public ::testing::TestWithParam<bool> {};

TEST_P(SharedEngineTest, BothBodiesArriveWhole) {
    const bool one_falls_behind = GetParam();
    constexpr std::uint64_t kSize = 24ull << 20;
    FakeHttpServer server;
    server.on("GET", "/a", FakeResponse::pattern(kSize));
    server.on("GET", "/b", FakeResponse::pattern(kSize).with_delay(std::chrono::milliseconds(20)));
    auto client = Client::create(ClientOptions{});

    struct Outcome {
        std::uint64_t received = 0;
        std::uint64_t mismatches = 0;
        std::optional<CoreError> error;
    };
    auto consume = [&](std::string path, bool falls_behind) -> Task<Outcome> {
        Outcome outcome;
        Request request;
        request.url = server.url(path);
        auto response = co_await client->send(std::move(request));
        if (!response) {
            outcome.error = response.error();
            co_return outcome;
        }
        for (std::uint64_t pieces = 1;; ++pieces) {
            auto next = co_await response->next_view();
            if (!next) {
                outcome.error = next.error();
                break;
            }
            if (!*next) break;
            const std::string_view piece = **next;
            for (std::size_t i = 0; i < piece.size(); ++i) {
                if (piece[i] != testing::fake_pattern_byte(outcome.received + i)) ++outcome.mismatches;
            }
            outcome.received += piece.size();
            if (falls_behind && pieces % 16 == 0) co_await RealClock().sleep(std::chrono::milliseconds(5));
        }
        co_return outcome;
    };
    auto first = boost::asio::co_spawn(main_runtime().executor(), consume("/a", false), boost::asio::use_future);
    auto second =
        boost::asio::co_spawn(main_runtime().executor(), consume("/b", one_falls_behind), boost::asio::use_future);
    for (auto* future : {&first, &second}) {
        const Outcome outcome = future->get();
        ASSERT_FALSE(outcome.error) << outcome.error->display();
        EXPECT_EQ(outcome.received, kSize);
        EXPECT_EQ(outcome.mismatches, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Consumers, SharedEngineTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "one_falls_behind" : "both_keep_up"; });

TEST(StreamingTest, BodyEndingWhileTheConsumerIsBehindLosesNothing) {
    // 17 pieces arrive one by one while nobody reads: 16 fill the buffer,
    // and the last comes with the end of the body.
    constexpr std::uint64_t kSize = 17 * 64 * 1024;
    FakeHttpServer server;
    server.on("GET", "/late", FakeResponse::pattern(kSize).with_piece_delay(std::chrono::milliseconds(20)));
    auto client = Client::create(ClientOptions{});
    auto consume = [&]() -> Task<Result<std::string>> {
        Request request;
        request.url = server.url("/late");
        auto response = co_await client->send(std::move(request));
        if (!response) co_return fail(std::move(response.error()));
        co_await RealClock().sleep(std::chrono::milliseconds(1500));
        co_return co_await response->bytes();
    };
    auto body = run(consume());
    ASSERT_TRUE(body) << body.error().display();
    ASSERT_EQ(body->size(), kSize);
    for (std::size_t i = 0; i < body->size(); ++i) {
        ASSERT_EQ((*body)[i], testing::fake_pattern_byte(i)) << i;
    }
}

// The pieces of one reply's body, as they came.
Task<Result<std::vector<std::string>>> pieces_of(std::shared_ptr<Client> client, Request request) {
    auto response = co_await client->send(std::move(request));
    if (!response) co_return fail(std::move(response.error()));
    std::vector<std::string> pieces;
    for (;;) {
        auto piece = co_await response->next_chunk();
        if (!piece) co_return fail(std::move(piece.error()));
        if (!*piece) co_return pieces;
        pieces.emplace_back(**piece);
    }
}

TEST(StreamingTest, APartPieceGoesOutWhenTheBytesStopComing) {
    // A piece goes out once full, or once its first bytes have waited a
    // moment: the first chunk is far smaller than a piece and the next one
    // comes half a second later, and the consumer gets the first on its
    // own, without waiting for the piece to fill.
    FakeHttpServer server;
    server.on("GET", "/pause", FakeResponse::chunks(200, {std::string(1000, 'a'), std::string(1000, 'b')})
                                   .with_piece_delay(std::chrono::milliseconds(500)));
    Request request;
    request.url = server.url("/pause");
    request.body_piece_size = 1 << 20;
    auto pieces = run(pieces_of(Client::create(ClientOptions{}), std::move(request)));
    ASSERT_TRUE(pieces) << pieces.error().display();
    ASSERT_EQ(pieces->size(), 2u);
    EXPECT_EQ((*pieces)[0], std::string(1000, 'a'));
    EXPECT_EQ((*pieces)[1], std::string(1000, 'b'));
}

// A server that answers one request by hand and notices when the client
// closes the connection: either it never answers, or it sends a head and
// then body bytes without end, or a head and the first 1000 bytes of a
// longer body before it closes.
class RawServer {
public:
    enum class Mode { NeverAnswer, EndlessBody, ShortBody };

    explicit RawServer(Mode mode) : mode_(mode), listener_(testing::listen_on_loopback(port_, 4)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~RawServer() {
        ::shutdown(listener_, SHUT_RDWR);
        if (int fd = connection_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/raw"; }
    bool request_seen() const { return request_seen_; }
    bool client_went_away() const { return client_went_away_; }

    // Waits (up to a generous limit) until the client has closed the connection.
    bool wait_for_close() const {
        for (int i = 0; i < 1000 && !client_went_away_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return client_went_away_;
    }

private:
    void serve() {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        connection_ = fd;
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        request_seen_ = true;
        if (mode_ == Mode::NeverAnswer) {
            client_went_away_ = ::recv(fd, buffer, sizeof buffer, 0) <= 0;
        } else if (mode_ == Mode::ShortBody) {
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x');
            ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        } else {
            std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n";
            ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            std::string piece(64 * 1024, 'x');
            while (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) > 0) {
            }
            client_went_away_ = true;
        }
        connection_ = -1;
        ::close(fd);
    }

    Mode mode_;
    std::uint16_t port_ = 0;  // before listener_: set while listener_ is made
    int listener_ = -1;
    std::atomic<int> connection_{-1};
    std::atomic<bool> request_seen_{false};
    std::atomic<bool> client_went_away_{false};
    std::thread thread_;
};

TEST(StreamingTest, ABodyCutShortAfterItsFirstBytesFailsAsABody) {
    // The head goes out with the body's first piece; when the connection
    // ends before that piece went out, the reply still comes, and its body
    // fails.
    RawServer server(RawServer::Mode::ShortBody);
    auto client = Client::create(ClientOptions{});
    auto fetch = [&]() -> Task<std::string> {
        Request request;
        request.url = server.url();
        auto response = co_await client->send(std::move(request));
        if (!response) co_return "no reply: " + response.error().display();
        if (response->status() != 200) co_return "status " + std::to_string(response->status());
        auto body = co_await response->bytes();
        if (body) co_return "a whole body of " + std::to_string(body->size()) + " bytes";
        if (body.error().kind() != ErrorKind::HttpClientError) co_return "body failed with " + body.error().display();
        co_return "body failed";
    };
    EXPECT_EQ(run(fetch()), "body failed");
}

enum class Stop { CancelWaitingForHead, CancelReadingBody, DropBody };

struct StopCase {
    const char* name;
    RawServer::Mode mode;
    Stop stop;
};

class GivingUpTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(GivingUpTest, EndsTheTransferOnTheWire) {
    const StopCase& c = GetParam();
    RawServer server(c.mode);
    auto client = Client::create(ClientOptions{});
    auto strand = boost::asio::make_strand(main_runtime().executor());
    boost::asio::cancellation_signal signal;
    std::atomic<bool> reading{false};

    auto task = [&]() -> Task<std::string> {
        Request request;
        request.url = server.url();
        auto response = co_await client->send(std::move(request));
        if (!response) co_return "error " + response.error().display();
        auto first = co_await response->next_chunk();
        if (!first || !*first) co_return "no first piece";
        if (c.stop == Stop::DropBody) co_return "dropped";
        reading = true;
        for (;;) {
            auto piece = co_await response->next_chunk();
            if (!piece || !*piece) co_return "body ended";
        }
    };
    auto outcome = boost::asio::co_spawn(strand, task(),
                                         boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
    if (c.stop != Stop::DropBody) {
        for (int i = 0; i < 1000 && !(c.stop == Stop::CancelWaitingForHead ? server.request_seen() : reading.load()); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        boost::asio::post(strand, [&] { signal.emit(boost::asio::cancellation_type::terminal); });
        try {
            std::string result = outcome.get();
            ADD_FAILURE() << c.name << ": finished with " << result;
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), boost::asio::error::operation_aborted) << c.name;
        }
    } else {
        EXPECT_EQ(outcome.get(), "dropped");
    }
    EXPECT_TRUE(server.wait_for_close()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, GivingUpTest,
    ::testing::Values(StopCase{"cancel waiting for head", RawServer::Mode::NeverAnswer, Stop::CancelWaitingForHead},
                      StopCase{"cancel reading body", RawServer::Mode::EndlessBody, Stop::CancelReadingBody},
                      StopCase{"drop body", RawServer::Mode::EndlessBody, Stop::DropBody}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

}  // namespace
}  // namespace cloudapi
