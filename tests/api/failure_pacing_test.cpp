// The pacing of failed secret checks, on clocks of their own: one pace's
// turns, the paces of sources kept apart in a bounded table, and the key
// that groups an IPv6 client's addresses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>

#include "grpc_server/access/failure_limiter.hpp"
#include "grpc_server/access/source_key.hpp"
#include "grpc_server/access/token_check.hpp"
#include "kit/clock.hpp"
#include "kit/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using cloudapi::grpc_server::access::FailureLimiter;
using cloudapi::grpc_server::access::FailureTurn;
using cloudapi::grpc_server::access::PaceRule;
using cloudapi::grpc_server::access::SourceLimiter;
using cloudapi::grpc_server::access::source_key;
using cloudapi::grpc_server::access::TokenVerdict;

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

// A password check on the runtime; `tried` counts the checks that ran.
std::future<TokenVerdict> check_password_from(std::string source, bool right,
                                              std::shared_ptr<std::atomic<int>> tried) {
    auto answered = std::make_shared<std::promise<TokenVerdict>>();
    auto future = answered->get_future();
    boost::asio::co_spawn(
        cloudapi::kit::main_runtime().executor(),
        [answered, source = std::move(source), right, tried]() -> cloudapi::kit::Task<void> {
            std::function<bool()> check = [right, tried] {
                ++*tried;
                return right;
            };
            const auto address = boost::asio::ip::make_address(source);
            answered->set_value(co_await cloudapi::grpc_server::access::check_password(std::move(check), address));
        },
        boost::asio::detached);
    return future;
}

// Wrong passwords from many addresses at once spend one allowance for all;
// past it a check is refused untried. A right password is never held back
// for the wrong ones that wait their turn.
TEST(PasswordPacing, GuessesFromManyAddressesShareOnePaceARightPasswordWaitsForNone) {
    cloudapi::kit::ManualClock manual;
    cloudapi::kit::ScopedClock scoped(manual);
    // The paces are the process's and every manual clock starts at the same
    // point: a day past where an earlier run left them, they are whole again.
    static int runs = 0;
    manual.advance(24h * ++runs);
    auto tried = std::make_shared<std::atomic<int>>(0);
    std::vector<std::future<TokenVerdict>> wrong;
    for (int i = 1; i <= 20; ++i) {
        wrong.push_back(check_password_from("10.9.0." + std::to_string(i), false, tried));
    }
    while (manual.sleepers() < 10) std::this_thread::sleep_for(1ms);

    auto right = check_password_from("10.9.1.1", true, tried);
    ASSERT_EQ(right.wait_for(30s), std::future_status::ready) << "a right password waited for the wrong ones";
    EXPECT_EQ(right.get(), TokenVerdict::Valid);

    for (int i = 21; i <= 100; ++i) {
        wrong.push_back(check_password_from("10.9.0." + std::to_string(i), false, tried));
    }
    // Every flood check has been answered or waits its turn.
    for (;;) {
        std::size_t settled = manual.sleepers();
        for (auto& future : wrong) settled += future.wait_for(0s) == std::future_status::ready ? 1 : 0;
        if (settled == wrong.size()) break;
        std::this_thread::sleep_for(1ms);
    }
    auto late = check_password_from("10.9.2.1", false, tried);
    ASSERT_EQ(late.wait_for(30s), std::future_status::ready);
    // Wait until every flood check ran or was refused before counting.
    int refused = 0;
    for (auto& future : wrong) {
        while (future.wait_for(1ms) != std::future_status::ready) manual.advance(1s);
        if (future.get() == TokenVerdict::Busy) ++refused;
    }
    EXPECT_EQ(late.get(), TokenVerdict::Busy);
    EXPECT_GT(refused, 0);
    EXPECT_EQ(*tried, 101 - refused) << "refused checks must not be tried";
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
