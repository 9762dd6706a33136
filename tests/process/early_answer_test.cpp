// The real serving process answering an HTTP/1.1 request before it has read
// the body (a wrong token, a message over the size limit) to a client that
// writes its whole body before it reads: the rest of the body is read and
// dropped before the connection closes, so the client is never reset and
// always reads its answer, its upload whole.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/hostile_client.hpp"
#include "support/serving_process_fixture.hpp"

namespace {

using cloudapi::testing::PlainSocket;
using namespace std::chrono_literals;

constexpr int kEarlyAnswerTries = 20;
// The client sends as a browser uploads, piece by piece, so that what it
// has sent is read as it comes rather than waiting in socket buffers.
constexpr std::size_t kPiece = 64 * 1024;
constexpr auto kPiecePause = 5ms;

bool send_in_pieces(PlainSocket& client, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto piece = bytes.substr(0, kPiece);
        if (!client.send(piece)) return false;
        bytes.remove_prefix(piece.size());
        std::this_thread::sleep_for(kPiecePause);
    }
    return true;
}

// A gRPC-web call to GetMountPoints whose one message frame announces
// `message_size` bytes, all of them sent.
std::string web_call_with_body(const std::string& token, std::size_t message_size) {
    std::string frame(5, '\0');
    frame[1] = static_cast<char>((message_size >> 24) & 0xff);
    frame[2] = static_cast<char>((message_size >> 16) & 0xff);
    frame[3] = static_cast<char>((message_size >> 8) & 0xff);
    frame[4] = static_cast<char>(message_size & 0xff);
    frame.append(message_size, '\x01');
    return "POST /tavrin.TavrinFileSrv/GetMountPoints HTTP/1.1\r\nHost: x\r\n"
           "content-type: application/grpc-web+proto\r\nx-grpc-web: 1\r\nauthorization: Bearer " +
           token + "\r\ncontent-length: " + std::to_string(frame.size()) + "\r\n\r\n" + frame;
}

class EarlyAnswer : public cloudapi::testing::ServingProcessFixture {};

TEST_F(EarlyAnswer, ClientThatWritesItsWholeBodyFirstReadsTheStatus) {
    struct Case {
        const char* what;
        bool right_token;
        std::size_t message_size;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"a wrong token", false, 3 * 1024 * 1024, "grpc-status: 16"},
        {"a message over 4 MiB", true, 4 * 1024 * 1024 + 1, "grpc-status: 11"},
    };
    for (const auto& c : cases) {
        const std::string request = web_call_with_body(c.right_token ? token_ : std::string(32, 'w'), c.message_size);
        int answered = 0;
        std::string example;
        for (int attempt = 0; attempt < kEarlyAnswerTries; ++attempt) {
            PlainSocket client(port_);
            const bool sent = send_in_pieces(client, request);
            if (client.received_within(c.status, 30s) && sent) {
                ++answered;
            } else {
                example = (sent ? "sent whole, received: " : "send failed, received: ") + client.received();
            }
        }
        EXPECT_EQ(answered, kEarlyAnswerTries) << c.what << ": e.g. " << ::testing::PrintToString(example);
    }
}

}  // namespace
