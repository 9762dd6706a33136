// File ranges written straight from a file to the connection
// (ResponseWriter::write_file, and respond_file, which sends the head with
// the file): exact bytes under both body framings on a plain HTTP/1.1
// connection, which stays usable afterwards; a file that ends before its
// range breaks the response off; TLS connections do not offer it.
#include <gtest/gtest.h>

#include <charconv>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "net/net_support.hpp"

namespace cloudapi::net::testing {

using cloudapi::kit::Task;
using cloudapi::kit::error_kind_name;

namespace {

constexpr std::size_t kWrittenFileSize = 6 * 1024 * 1024 + 123;

std::uint64_t query_number(std::string_view query, std::string_view name) {
    auto at = query.find(std::string(name) + "=");
    if (at == std::string_view::npos) return 0;
    auto text = query.substr(at + name.size() + 1);
    std::uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// Serves "/range?offset=N&length=N[&chunked=1][&together=1]" of one file
// through write_file (respond_file with together) and remembers how each
// call ended.
class FileRoute {
public:
    explicit FileRoute(std::filesystem::path file) : file_(std::move(file)) {}

    Handler handler() {
        return [this](Request& request, ResponseWriter& writer) { return serve(request, writer); };
    }

    std::vector<std::string> outcomes() {
        std::lock_guard lock(mutex_);
        return outcomes_;
    }

private:
    Task<void> serve(Request& request, ResponseWriter& writer) {
        const auto offset = query_number(request.query(), "offset");
        const auto length = query_number(request.query(), "length");
        ResponseHead head;
        if (!writer.can_write_file()) {
            head.status = 501;
            co_await writer.respond(std::move(head), Bytes("no direct file writes"));
            co_return;
        }
        if (query_number(request.query(), "chunked") == 0)
            head.headers.set("Content-Length", std::to_string(length));
        int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        if (query_number(request.query(), "together") == 1) {
            auto responded = co_await writer.respond_file(std::move(head), fd, offset, length);
            ::close(fd);
            std::lock_guard lock(mutex_);
            outcomes_.push_back(responded ? "ok" : std::string(error_kind_name(responded.error().kind())));
            co_return;
        }
        auto sent = co_await writer.send_head(std::move(head));
        auto written = co_await writer.write_file(fd, offset, length);
        ::close(fd);
        {
            std::lock_guard lock(mutex_);
            outcomes_.push_back(written ? "ok" : std::string(error_kind_name(written.error().kind())));
        }
        if (sent && written) co_await writer.finish();
    }

    std::filesystem::path file_;
    std::mutex mutex_;
    std::vector<std::string> outcomes_;
};

class FileWriteTest : public ::testing::Test {
protected:
    FileWriteTest()
        : path_(make_data_file("file-write.bin", kWrittenFileSize)), content_(read_file(path_)), route_(path_) {}

    std::filesystem::path path_;
    std::string content_;
    FileRoute route_;
};

std::string request_line(std::uint64_t offset, std::uint64_t length, bool chunked, bool close,
                         bool together = false) {
    return "GET /range?offset=" + std::to_string(offset) + "&length=" + std::to_string(length) +
           (chunked ? "&chunked=1" : "") + (together ? "&together=1" : "") + " HTTP/1.1\r\nHost: x\r\n" +
           (close ? "Connection: close\r\n" : "") + "\r\n";
}

TEST_F(FileWriteTest, RangesArriveExactlyUnderBothFramingsOnOneConnection) {
    TestServer server(route_.handler());
    struct Case {
        std::uint64_t offset;
        std::uint64_t length;
        bool chunked;
        bool together = false;
    };
    const std::vector<Case> cases = {
        {0, kWrittenFileSize, false},         // the whole file, far more than a socket buffer
        {4097, 3 * 1024 * 1024, false},  // a range inside it
        {kWrittenFileSize - 10, 10, true},    // its tail, in one chunk
        {100, 0, false},               // nothing
        {0, 4096, false, true},               // a small file with its head
        {100, 0, false, true},                // a head alone: not held back for a body
        {7, 65 * 1024, false, true},          // longer than one uncorked send
        {kWrittenFileSize - 10, 10, true, true},  // chunked: the parts in turn
        {0, kWrittenFileSize, false, true},
        {0, 2 * 1024 * 1024, true},
    };
    RawClient client(server.port());
    std::string expected;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        client.send(request_line(c.offset, c.length, c.chunked, i + 1 == cases.size(), c.together));
        std::string body = content_.substr(c.offset, c.length);
        expected += "HTTP/1.1 200 OK\r\n";
        if (c.chunked) {
            expected += "Transfer-Encoding: chunked\r\n";
            if (i + 1 == cases.size()) expected += "Connection: close\r\n";
            expected += "\r\n";
            char size[32];
            auto end = std::to_chars(size, size + sizeof size, c.length, 16).ptr;
            if (c.length > 0) expected += std::string(size, end) + "\r\n" + body + "\r\n";
            expected += "0\r\n\r\n";
        } else {
            expected += "Content-Length: " + std::to_string(c.length) + "\r\n";
            if (i + 1 == cases.size()) expected += "Connection: close\r\n";
            expected += "\r\n" + body;
        }
    }
    std::string reply = client.read_until_close();
    ASSERT_EQ(reply.size(), expected.size());
    EXPECT_TRUE(reply == expected) << "the bytes on the wire differ";
    EXPECT_EQ(route_.outcomes(), std::vector<std::string>(cases.size(), "ok"));
}

TEST_F(FileWriteTest, FileEndingBeforeItsRangeBreaksTheResponseOff) {
    for (const bool together : {false, true}) {
        SCOPED_TRACE(together ? "respond_file" : "write_file");
        TestServer server(route_.handler());
        RawClient client(server.port());
        // The range runs 1000 bytes past the end of the file; the connection
        // stays open for more only if the response was whole.
        client.send(request_line(kWrittenFileSize - 5000, 6000, false, false, together));
        std::string reply = client.read_until_close();
        auto body_start = reply.find("\r\n\r\n");
        ASSERT_NE(body_start, std::string::npos) << reply.substr(0, 200);
        EXPECT_NE(reply.find("Content-Length: 6000\r\n"), std::string::npos);
        EXPECT_EQ(reply.substr(body_start + 4), content_.substr(kWrittenFileSize - 5000));
    }
    EXPECT_EQ(route_.outcomes(), (std::vector<std::string>{"UnexpectedEof", "UnexpectedEof"}));
}

TEST_F(FileWriteTest, TlsConnectionsDoNotOfferDirectFileWrites) {
    TestServer server(route_.handler(), true);
    auto result = run_command({"curl", "-sk", "--http1.1", server.url("/range?offset=0&length=10")});
    EXPECT_EQ(result.out, "no direct file writes");
}

}  // namespace
}  // namespace cloudapi::net::testing
