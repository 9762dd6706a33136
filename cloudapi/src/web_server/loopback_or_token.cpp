/*
 * Puts a gate in front of a route handler: a loopback peer goes straight through, another peer
 * must present a token that check_token finds valid. loopback_or_token wraps the handler; for a
 * request the wrapper starts guarded, which asks is_loopback_peer first and calls presented_token
 * only when that says no. The inner handler runs only once the gate is passed; otherwise guarded
 * answers with an empty body itself.
 */
#include "web_server/loopback_or_token.hpp"

#include <memory>
#include <utility>

#include <boost/url/parse_query.hpp>

#include "grpc_server/access/token_check.hpp"

namespace cloudapi::web_server {

namespace {

using grpc_server::TokenVerdict;

// The shared_ptr is taken by value so that the coroutine frame keeps the handler alive; the three
// references must outlive the task.
Task<void> guarded(std::shared_ptr<const RouteHandler> inner, net::Request& request,
                   net::ResponseWriter& writer, const PathParams& params) {
    if (!is_loopback_peer(request)) {
        auto token = presented_token(request);
        // Without a token the verdict is Invalid at once, with no call to check_token.
        const TokenVerdict verdict =
            token ? co_await grpc_server::check_token(std::move(*token)) : TokenVerdict::Invalid;
        if (verdict != TokenVerdict::Valid) {
            net::ResponseHead head;
            head.status = verdict == TokenVerdict::Busy ? 503 : 401;
            // Only the 401 carries the challenge; Busy answers 503 without one.
            if (verdict == TokenVerdict::Invalid) {
                head.headers.set("www-authenticate", "Bearer");
            }
            net::Bytes empty;
            co_await writer.respond(std::move(head), std::move(empty));
            co_return;
        }
    }
    co_await (*inner)(request, writer, params);
}

}  // namespace

bool is_loopback_peer(const net::Request& request) {
    const auto address = request.remote_endpoint().address();
    if (address.is_v6()) {
        const auto v6 = address.to_v6();
        if (v6.is_v4_mapped()) {
            return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
        }
    }
    return address.is_loopback();
}

std::optional<std::string> presented_token(const net::Request& request) {
    if (auto header = request.headers().get("authorization")) {
        if (grpc_server::is_valid_auth_string(*header)) {
            if (auto token = grpc_server::strip_bearer_prefix(*header)) {
                return std::string(*token);
            }
        }
    }
    const std::string_view query = request.query();
    if (query.empty()) {
        return std::nullopt;
    }
    auto params = boost::urls::parse_query(boost::core::string_view(query.data(), query.size()));
    if (!params) {
        return std::nullopt;
    }
    for (const auto& param : *params) {
        // A bare "token" has no value and is passed over, while "token=" returns an empty string.
        if (param.has_value && param.key == "token") {
            return param.value.decode();
        }
    }
    return std::nullopt;
}

RouteHandler loopback_or_token(RouteHandler inner) {
    auto shared = std::make_shared<const RouteHandler>(std::move(inner));
    return [shared](net::Request& request, net::ResponseWriter& writer, const PathParams& params) {
        return guarded(shared, request, writer, params);
    };
}

}  // namespace cloudapi::web_server
