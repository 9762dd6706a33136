#include "kit/logging/terminal_sink.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace cloudapi::kit::logging {
namespace {

using namespace std::chrono_literals;

// Everything readable from `fd` until the writer stays quiet for a while or
// `text` has arrived.
std::string read_until(int fd, const std::string& text) {
    std::string got;
    char buffer[65536];
    while (got.find(text) == std::string::npos) {
        pollfd wanted{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&wanted, 1, 30000) <= 0) break;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// A pipe nobody reads: submitting never waits, what does not fit is dropped
// and counted, and once the pipe is read again the lines kept arrive whole
// and in order, with the count of those dropped, and later lines follow.
TEST(TerminalSink, APipeNobodyReadsCostsDroppedLinesNotWaits) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
    const std::string line = std::string(2000, 'x') + "\n";
    constexpr int kLines = 2000;
    {
        TerminalSink sink(ends[1], 16);
        for (int i = 0; i < kLines; ++i) sink.submit(line);
        EXPECT_FALSE(sink.flush_for(200ms)) << "the pipe took every line";
        const std::uint64_t dropped = sink.dropped();
        EXPECT_GT(dropped, 1000u);

        std::string got;
        std::thread reader([&] { got = read_until(ends[0], "after\n"); });
        EXPECT_TRUE(sink.flush_for(60s));
        sink.submit("after\n");
        EXPECT_TRUE(sink.flush_for(60s));
        reader.join();

        ASSERT_TRUE(got.ends_with("\nafter\n")) << got.size();
        std::uint64_t kept = 0, reported = 0;
        std::size_t begin = 0;
        for (std::size_t end = got.find('\n'); end != std::string::npos; end = got.find('\n', begin)) {
            const std::string_view one(got.data() + begin, end + 1 - begin);
            begin = end + 1;
            if (one == line) {
                ++kept;
            } else if (one.find(" log lines dropped") != std::string_view::npos) {
                reported += std::stoull(std::string(one.substr(0, one.find(' '))));
            } else {
                EXPECT_EQ(one, "after\n");
            }
        }
        EXPECT_EQ(kept + dropped, static_cast<std::uint64_t>(kLines));
        EXPECT_EQ(reported, dropped);
    }
    ::close(ends[0]);
    ::close(ends[1]);
}

}  // namespace
}  // namespace cloudapi::kit::logging
