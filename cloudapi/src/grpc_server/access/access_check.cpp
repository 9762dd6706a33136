/*
 * Decides whether an API request may go on, as an empty optional, or with which status it is
 * refused. The start-up gate comes first, then the list of open paths, then the authorization
 * header, whose token goes to check_token last. A caller without a token can therefore see a
 * start-up error before being asked for one. The request is held by reference across suspensions
 * and must outlive the task.
 */
#include "grpc_server/access/access_check.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "accounts/quilmar_client.hpp"
#include "kit/globalvars.hpp"
#include "grpc_server/access/token_check.hpp"
#include "kit/clock.hpp"

namespace cloudapi::grpc_server::access {

using accounts::is_account_logged_in;
using kit::StartupStatus;
using kit::Task;
using kit::clock;
using kit::get_startup_status;

namespace {

using namespace std::chrono_literals;

constexpr auto kInitPoll = 100ms;

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& paths, std::string_view path) {
    return std::ranges::find(paths, path) != paths.end();
}

Status refusal(StatusCode code, std::string message) {
    return Status{code, std::move(message), {}};
}

// A sign-in path on a device that is already signed in is not refused here: it loses its exemption
// and needs a valid token like any other method.
bool needs_no_token(std::string_view path) {
    if (!listed(kNoAuthPaths, path)) {
        return false;
    }
    return !listed(kSignInPaths, path) || !is_account_logged_in();
}

}  // namespace

Task<std::optional<Status>> check_api_access(const net::Request& request) {
    const std::string_view path = request.path();
    if (listed(kInitWaitPaths, path)) {
        for (;;) {
            const StartupStatus status = get_startup_status();
            // Failure is tested before readiness, so a failed start-up ends the wait with an error
            // instead of polling on.
            if (status.failed) {
                co_return refusal(StatusCode::Unavailable,
                                  "system initializing error " + status.message.value_or("") +
                                      ", please try again later");
            }
            if (status.ready) {
                break;
            }
            co_await clock().sleep(kInitPoll);
        }
    }
    if (needs_no_token(path)) {
        co_return std::nullopt;
    }
    const auto header = request.headers().get("authorization");
    if (!header) {
        co_return refusal(StatusCode::Unauthenticated, "No valid auth token");
    }
    if (!is_valid_auth_string(*header)) {
        co_return refusal(StatusCode::Unauthenticated, "invalid auth string");
    }
    const auto token = strip_bearer_prefix(*header);
    if (!token) {
        co_return refusal(StatusCode::Unauthenticated, "Invalid auth token");
    }
    const auto source = request.remote_endpoint().address();
    const TokenVerdict verdict = co_await check_token(std::string(*token), source);
    switch (verdict) {
    case TokenVerdict::Valid:
        co_return std::nullopt;
    // Busy is kept apart from Invalid: Unavailable tells the client to try again later, while
    // Unauthenticated says that the token itself was not accepted.
    case TokenVerdict::Busy:
        co_return refusal(StatusCode::Unavailable, "too many invalid auth tokens, please try again later");
    case TokenVerdict::Invalid:
        break;
    }
    co_return refusal(StatusCode::Unauthenticated, "Invalid auth token");
}

}  // namespace cloudapi::grpc_server::access
