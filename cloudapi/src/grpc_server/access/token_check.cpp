#include "grpc_server/access/token_check.hpp"

#include "grpc_server/access/failure_limiter.hpp"
#include "token_store.hpp"
#include "util/clock.hpp"

namespace cloudapi::grpc_server {

Task<TokenVerdict> paced_check(std::function<bool()> check) {
    FailureLimiter& limiter = token_failure_limiter();
    bool took_turn = false;
    if (auto turn = limiter.before_check(clock().now())) {
        if (turn->refused) {
            co_return TokenVerdict::Busy;
        }
        co_await clock().sleep(turn->wait);
        took_turn = true;
    }
    if (check()) {
        co_return TokenVerdict::Valid;
    }
    if (!took_turn) {
        const auto turn = limiter.after_failure(clock().now());
        if (turn.wait > Clock::Duration::zero()) {
            co_await clock().sleep(turn.wait);
        }
    }
    co_return TokenVerdict::Invalid;
}

Task<TokenVerdict> check_token(std::string token) {
    // Named, not built inside the co_await: g++ 12 may destroy such a
    // temporary twice.
    std::function<bool()> check = [token = std::move(token)] { return token_store().is_valid(token); };
    co_return co_await paced_check(std::move(check));
}

std::optional<std::string_view> strip_bearer_prefix(std::string_view value) {
    constexpr std::string_view kPrefix = "Bearer ";
    if (!value.starts_with(kPrefix)) {
        return std::nullopt;
    }
    return value.substr(kPrefix.size());
}

bool is_valid_auth_string(std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != 0x09 && (byte < 0x20 || byte > 0x7E)) {
            return false;
        }
    }
    return true;
}

}  // namespace cloudapi::grpc_server
