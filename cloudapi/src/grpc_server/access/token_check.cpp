/*
 * Answers whether a presented token or password is right and slows down the wrong ones. A failure
 * takes a turn from the limiter of its source, and for passwords also from the one shared by all
 * sources. The coroutine sleeps through the wait of that turn before it says Invalid, or says Busy
 * when a limiter refuses.
 */
#include "grpc_server/access/token_check.hpp"

#include <algorithm>

#include "grpc_server/access/failure_limiter.hpp"
#include "grpc_server/access/source_key.hpp"
#include "grpc_server/access/token_store.hpp"
#include "kit/clock.hpp"

namespace cloudapi::grpc_server::access {

using kit::Clock;
using kit::Task;
using kit::clock;

Task<TokenVerdict> check_token(std::string token, const boost::asio::ip::address& source) {
    // The store is asked before the limiter, so a valid token passes even while its source is
    // being refused.
    if (token_store().is_valid(token)) {
        co_return TokenVerdict::Valid;
    }
    const FailureTurn turn = source_failure_limiter().on_failure(source_key(source), clock().now());
    if (turn.refused) {
        co_return TokenVerdict::Busy;
    }
    if (turn.wait > Clock::Duration::zero()) {
        co_await clock().sleep(turn.wait);
    }
    co_return TokenVerdict::Invalid;
}

Task<TokenVerdict> check_password(std::function<bool()> check, const boost::asio::ip::address& source) {
    const std::string key = source_key(source);
    SourceLimiter& sources = source_failure_limiter();
    FailureLimiter& everyone = password_failure_limiter();
    const auto now = clock().now();
    // A refused call returns before check() runs, so Busy says nothing about whether the password
    // was right.
    if (sources.refuses(key, now) || everyone.refuses(now)) {
        co_return TokenVerdict::Busy;
    }
    if (check()) {
        co_return TokenVerdict::Valid;
    }
    const FailureTurn own = sources.on_failure(key, now);
    const FailureTurn all = everyone.on_failure(now);
    // One sleep covers both turns: waits of 2 s and 5 s give 5 s, not 7.
    const Clock::Duration limit = std::max(own.wait, all.wait);
    if (limit > Clock::Duration::zero()) {
        co_await clock().sleep(limit);
    }
    co_return TokenVerdict::Invalid;
}

std::optional<std::string_view> strip_bearer_prefix(std::string_view value) {
    constexpr std::string_view kPrefix = "Bearer ";
    if (!value.starts_with(kPrefix)) {
        return std::nullopt;
    }
    return value.substr(kPrefix.size());
}

bool is_valid_auth_string(std::string_view value) {
    // An empty value passes, since the loop finds no byte to refuse.
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != 0x09 && (byte < 0x20 || byte > 0x7E)) {
            return false;
        }
    }
    return true;
}

}  // namespace cloudapi::grpc_server::access
