// The pacing of failed secret checks, on clocks of their own: one pace's
// turns, the paces of sources kept apart in a bounded table, and the key
// that groups an IPv6 client's addresses.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "grpc_server/access/failure_limiter.hpp"
#include "grpc_server/access/source_key.hpp"

namespace {

using namespace std::chrono_literals;
using cloudapi::grpc_server::FailureLimiter;
using cloudapi::grpc_server::FailureTurn;
using cloudapi::grpc_server::PaceRule;
using cloudapi::grpc_server::SourceLimiter;
using cloudapi::grpc_server::source_key;

const auto kStart = std::chrono::steady_clock::time_point{} + 1h;

// Ten failures pass at once, then one per 100 ms.
TEST(FailureLimiter, ParallelGuessesAreAnsweredNoSoonerThanGuessesInTurn) {
    constexpr int kGuesses = 40;

    // In turn: each guess is sent once the previous one was answered.
    FailureLimiter in_turn(PaceRule{100ms, 10, 5s});
    auto now = kStart;
    for (int i = 0; i < kGuesses; ++i) {
        const FailureTurn turn = in_turn.on_failure(now);
        ASSERT_FALSE(turn.refused);
        now += turn.wait;
    }
    const auto in_turn_done = now;

    // In parallel: every guess at the same moment.
    FailureLimiter parallel(PaceRule{100ms, 10, 5s});
    auto last_answer = kStart;
    int answered_at_once = 0;
    for (int i = 0; i < kGuesses; ++i) {
        const FailureTurn turn = parallel.on_failure(kStart);
        ASSERT_FALSE(turn.refused);
        if (turn.wait == 0ms) ++answered_at_once;
        last_answer = std::max(last_answer, kStart + turn.wait);
    }
    EXPECT_GE(last_answer, in_turn_done);
    EXPECT_EQ(answered_at_once, 10);
    EXPECT_GT(in_turn_done, kStart);
}

TEST(FailureLimiter, RefusesTurnsTooFarAheadAndRefills) {
    FailureLimiter limiter(PaceRule{100ms, 2, 1s});
    EXPECT_EQ(limiter.on_failure(kStart).wait, 0ms);
    EXPECT_EQ(limiter.on_failure(kStart).wait, 0ms);
    // Allowance spent: every failure waits its turn, 100 ms apart.
    std::vector<std::chrono::milliseconds> waits;
    FailureTurn turn;
    while (!(turn = limiter.on_failure(kStart)).refused) {
        waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(turn.wait));
    }
    const std::vector<std::chrono::milliseconds> expected = {100ms, 200ms, 300ms, 400ms, 500ms,
                                                             600ms, 700ms, 800ms, 900ms, 1000ms};
    EXPECT_EQ(waits, expected);
    EXPECT_TRUE(limiter.refuses(kStart));

    // Quiet for long enough, the whole allowance is back.
    const auto later = kStart + 10s;
    EXPECT_FALSE(limiter.refuses(later));
    EXPECT_EQ(limiter.on_failure(later).wait, 0ms);
    EXPECT_EQ(limiter.on_failure(later).wait, 0ms);
    EXPECT_EQ(limiter.on_failure(later).wait, 100ms);
}

// One source spending its allowance leaves another's untouched; the table
// keeps the sources that failed last.
TEST(SourceLimiter, SourcesArePacedApartInABoundedTable) {
    SourceLimiter limiter(PaceRule{100ms, 2, 1s}, 3);
    while (!limiter.on_failure("10.0.0.1", kStart).refused) {
    }
    EXPECT_TRUE(limiter.refuses("10.0.0.1", kStart));
    EXPECT_FALSE(limiter.refuses("10.0.0.2", kStart));
    EXPECT_EQ(limiter.on_failure("10.0.0.2", kStart).wait, 0ms);

    for (const char* source : {"10.0.0.3", "10.0.0.4", "10.0.0.5"}) limiter.on_failure(source, kStart);
    EXPECT_EQ(limiter.size(), 3u);
    // The oldest went first: 10.0.0.1 starts afresh.
    EXPECT_FALSE(limiter.refuses("10.0.0.1", kStart));
}

TEST(SourceKey, IPv4AsIsAndIPv6ByItsSlash64) {
    struct Case {
        const char* address;
        const char* key;
    };
    const Case cases[] = {
        {"127.0.0.2", "127.0.0.2"},
        {"::ffff:10.1.2.3", "10.1.2.3"},
        {"2001:db8:1:2::1", "2001:0db8:0001:0002::/64"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:0db8:0001:0002::/64"},
        {"2001:db8:1:3::1", "2001:0db8:0001:0003::/64"},
        {"::1", "0000:0000:0000:0000::/64"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(source_key(boost::asio::ip::make_address(c.address)), c.key) << c.address;
    }
}

}  // namespace
