// The real serving process and a client that half-closes once its requests
// are sent, over HTTP/1.1 and HTTP/2 without TLS: each reply must arrive
// whole and the connection must close as soon as the last one is written,
// not at the idle time-out. The
// handler of ListLogFiles ends on another thread's work, so its end races
// with the session's read of the client's end of stream; many attempts
// give the race its chances.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/hostile_client.hpp"
#include "support/serving_process_fixture.hpp"

namespace {

using cloudapi::testing::PlainSocket;
using namespace std::chrono_literals;

constexpr int kHalfCloseAttempts = 20;
// Far below the idle time-out (75 s), far above the time a reply takes even
// on a loaded machine. A connection still open then was held open; one
// that closed with less than every reply was cut: the two are told apart.
constexpr auto kReplyCloseWithin = 30000ms;
// The last chunk of a whole gRPC-web reply: its trailer frame, then the
// end of the chunked body.
const std::string kTrailerEnd = std::string("grpc-status:0\r\n\r\n0\r\n\r\n");

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

class HalfClose : public cloudapi::testing::ServingProcessFixture {
protected:
    // A gRPC-web call with an empty request message.
    std::string call(const std::string& method) const {
        return "POST /tavrin.TavrinFileSrv/" + method +
               " HTTP/1.1\r\nHost: x\r\ncontent-type: application/grpc-web+proto\r\nx-grpc-web: 1\r\n"
               "authorization: Bearer " +
               token_ + "\r\ncontent-length: " + std::to_string(kEmptyMessage.size()) + "\r\n\r\n" +
               kEmptyMessage;
    }

    // The same as a gRPC call on HTTP/2 stream `id`.
    std::string h2_call(std::uint32_t id, const std::string& method) const {
        return cloudapi::testing::h2_post_request(id, "/tavrin.TavrinFileSrv/" + method,
                                                  {{"content-type", "application/grpc"},
                                                   {"te", "trailers"},
                                                   {"authorization", "Bearer " + token_}},
                                                  kEmptyMessage);
    }

    const std::string kEmptyMessage = std::string("\0\0\0\0\0", 5);
};

TEST_F(HalfClose, Http1RepliesArriveWholeAndTheConnectionClosesAtOnce) {
    struct Case {
        std::vector<std::string> methods;  // sent back to back, then the half-close
    };
    const std::vector<Case> cases = {
        {{"ListLogFiles"}},
        {{"GetSystemInfo"}},
        {{"GetMountPoints"}},
        {{"ListLogFiles", "ListLogFiles"}},
        {{"GetSystemInfo", "ListLogFiles", "GetMountPoints"}},
    };
    for (const auto& c : cases) {
        std::string requests;
        for (const auto& method : c.methods) requests += call(method);
        const std::string label = ::testing::PrintToString(c.methods);
        int held_open = 0;
        int cut = 0;
        std::string example;
        for (int attempt = 0; attempt < kHalfCloseAttempts; ++attempt) {
            PlainSocket client(port_);
            ASSERT_TRUE(client.send(requests)) << label;
            client.end_sending();
            if (!client.closed_within(kReplyCloseWithin)) {
                ++held_open;
                break;
            }
            const std::string& reply = client.received();
            if (occurrences(reply, "HTTP/1.1 200 OK") != c.methods.size() ||
                occurrences(reply, kTrailerEnd) != c.methods.size() || !reply.ends_with(kTrailerEnd)) {
                ++cut;
                example = reply;
            }
        }
        EXPECT_EQ(held_open, 0) << label << ": connections still open after " << kReplyCloseWithin.count() << " ms";
        EXPECT_EQ(cut, 0) << label << ": replies not whole, e.g. " << ::testing::PrintToString(example);
    }
}

TEST_F(HalfClose, Http2StreamsEndAndTheConnectionClosesAtOnce) {
    const std::vector<std::vector<std::string>> cases = {
        {"ListLogFiles"},
        {"GetSystemInfo"},
        {"ListLogFiles", "GetSystemInfo", "ListLogFiles"},
    };
    for (const auto& methods : cases) {
        std::string requests = cloudapi::testing::h2_preface();
        std::uint32_t id = 1;
        for (const auto& method : methods) {
            requests += h2_call(id, method);
            id += 2;
        }
        const std::string label = ::testing::PrintToString(methods);
        int held_open = 0;
        int cut = 0;
        for (int attempt = 0; attempt < kHalfCloseAttempts; ++attempt) {
            PlainSocket client(port_);
            ASSERT_TRUE(client.send(requests)) << label;
            client.end_sending();
            if (!client.closed_within(kReplyCloseWithin)) {
                ++held_open;
                break;
            }
            if (cloudapi::testing::h2_ended_streams(client.received()) != methods.size()) ++cut;
        }
        EXPECT_EQ(held_open, 0) << label << ": connections still open after " << kReplyCloseWithin.count()
                                << " ms";
        EXPECT_EQ(cut, 0) << label << ": streams without their end";
    }
}

}  // namespace
