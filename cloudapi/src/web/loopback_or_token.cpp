/*
 * Puts an access check in front of a route handler. A request first tries to pass on its origin
 * alone: peer address, Host and the owner of the peer's socket must all fit. Failing that, it
 * needs a token, which the route's own check sees first and the API token check second. Only a
 * request that passes reaches the inner handler; the others are answered here with an empty body.
 */
#include "web/loopback_or_token.hpp"

#include <charconv>
#include <memory>
#include <utility>

#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse_query.hpp>

#include "grpc_server/access/token_check.hpp"
#include "platform/tcp_peer_owner.hpp"

namespace cloudapi::web {

using kit::Task;

namespace {

using grpc_server::access::TokenVerdict;

// One immutable instance serves all requests of a wrapped route; "other" may be empty, so it is
// tested before it is called.
struct Guard {
    RouteHandler inner;
    OtherTokenCheck other;
};

// The limit of five characters keeps the value from overflowing, and from_chars takes no sign or
// leading space here. "8080" passes, "80a" fails because parsing stops before the end, and "65536"
// fails the range test.
bool is_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size() && value <= 65535;
}

// Only "text" is folded, so "lower" must already be lower-case. Bytes outside A-Z are compared as
// they are, whatever the locale.
bool equal_ascii_lower(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// The Host of a request: HTTP/1.1's header or HTTP/2's ":authority", else
// the "host" field an HTTP/2 client may send instead.
std::optional<std::string_view> request_host(const net::Request& request) {
    if (!request.authority().empty()) return std::string_view(request.authority());
    return request.headers().get("host");
}

// Every local user reaches the loopback interface: only a peer running as
// this service's own user (or root, who can read its data folder anyway)
// is let in without a token. A peer whose owner cannot be found needs one.
bool peer_is_own_user(const net::Request& request) {
    const auto uid = platform::local_tcp_peer_uid(request.remote_endpoint(), request.local_endpoint());
    return uid && (*uid == ::geteuid() || *uid == 0);
}

bool served_without_token(const net::Request& request) {
    // All three conditions must hold, and the socket owner is looked up last, only once address
    // and Host have passed. A request without a Host needs a token.
    if (!is_loopback_peer(request)) return false;
    const auto host = request_host(request);
    return host && names_loopback_host(*host) && peer_is_own_user(request);
}

// The guard is taken by value so that the coroutine frame co-owns it across suspensions; request,
// writer and params are references and must outlive the task.
Task<void> guarded(std::shared_ptr<const Guard> guard, net::Request& request, net::ResponseWriter& writer,
                   const PathParams& params) {
    if (!served_without_token(request)) {
        auto token = presented_token(request);
        // Stays Invalid when no token was presented, which leads to the 401 with a challenge
        // below.
        TokenVerdict verdict = TokenVerdict::Invalid;
        if (token && guard->other && guard->other(*token, params)) {
            verdict = TokenVerdict::Valid;
        } else if (token) {
            const auto source = request.remote_endpoint().address();
            // The token may be moved from here because the route's own check, which reads it, has
            // already turned it down.
            verdict = co_await grpc_server::access::check_token(std::move(*token), source);
        }
        if (verdict != TokenVerdict::Valid) {
            net::ResponseHead head;
            // Busy means the token was not judged, so it gets 503 and no "www-authenticate"
            // challenge.
            head.status = verdict == TokenVerdict::Busy ? 503 : 401;
            if (verdict == TokenVerdict::Invalid) {
                head.headers.set("www-authenticate", "Bearer");
            }
            net::Bytes empty;
            co_await writer.respond(std::move(head), std::move(empty));
            co_return;
        }
    }
    co_await guard->inner(request, writer, params);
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

bool names_loopback_host(std::string_view authority) {
    std::string_view host = authority;
    // For "[::1]:8080" the bracket closes at 4, the rest ":8080" holds a valid port and the text
    // between is "::1". The comparison is textual, so a longer spelling of the same address is
    // refused.
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && !(rest.starts_with(':') && is_port(rest.substr(1)))) return false;
        return host.substr(1, close - 1) == "::1";
    }
    if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        // A colon must be followed by a port, so "localhost:" is refused. An unbracketed "::1"
        // splits into host ":" and port "1" and then fails as an IPv4 address.
        if (!is_port(host.substr(colon + 1))) return false;
        host = host.substr(0, colon);
    }
    if (equal_ascii_lower(host, "localhost")) return true;
    constexpr std::string_view kSuffix = ".localhost";
    // The strict ">" demands something before the suffix, so ".localhost" alone does not match.
    if (host.size() > kSuffix.size() &&
        equal_ascii_lower(host.substr(host.size() - kSuffix.size()), kSuffix)) {
        return true;
    }
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address_v4(std::string(host), error);
    return !error && address.is_loopback();
}

std::optional<std::string> presented_token(const net::Request& request) {
    // A header that is malformed or lacks the bearer prefix does not end the search; the query is
    // still tried.
    if (auto header = request.headers().get("authorization")) {
        if (grpc_server::access::is_valid_auth_string(*header)) {
            if (auto token = grpc_server::access::strip_bearer_prefix(*header)) {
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
        // A bare "token" without "=" is passed over, while "token=" yields an empty token.
        if (param.has_value && param.key == "token") {
            return param.value.decode();
        }
    }
    return std::nullopt;
}

RouteHandler loopback_or_token(RouteHandler inner, OtherTokenCheck other) {
    // Each call of the returned handler passes its own reference to the guard into the task.
    auto guard = std::make_shared<const Guard>(Guard{std::move(inner), std::move(other)});
    return [guard](net::Request& request, net::ResponseWriter& writer, const PathParams& params) {
        return guarded(guard, request, writer, params);
    };
}

}  // namespace cloudapi::web
