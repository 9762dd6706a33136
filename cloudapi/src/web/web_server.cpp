#include "web/web_server.hpp"

#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <fmt/format.h>

#include "grpc_server/access/access_stack.hpp"
#include "grpc_server/api_fallback.hpp"
#include "grpc_server/grpc_web.hpp"
#include "grpc_server/service.hpp"
#include "kit/logging/logging.hpp"
#include "net/listener.hpp"
#include "kit/runtime.hpp"
#include "kit/text_forms.hpp"
#include "web/cors.hpp"
#include "web/loopback_or_token.hpp"
#include "web/log_files.hpp"
#include "web/request_trace.hpp"
#include "web/static_files.hpp"
#include "web/tls_config.hpp"
#include "web/web_root.hpp"
#include "web/log_target.hpp"

namespace cloudapi::web {

using kit::CoreError;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::debug_quoted;
using kit::fail;
using kit::main_runtime;
using kit::spawn_task;
using settings::ConfigFile;
using settings::WebConfig;

namespace {

namespace ip = boost::asio::ip;


Task<void> answer_unrouted(net::Request&, net::ResponseWriter& writer) {
    co_await writer.respond(404);
}

Task<void> answer_not_found_with_params(net::Request&, net::ResponseWriter& writer,
                                        const PathParams&) {
    co_await writer.respond(404);
}

// The two wildcard addresses of a port, in the order they are served.
std::vector<ip::tcp::endpoint> wildcard_endpoints(std::uint16_t port) {
    return {ip::tcp::endpoint(ip::address_v6::any(), port),
            ip::tcp::endpoint(ip::address_v4::any(), port)};
}

std::string address_text(const ip::tcp::endpoint& endpoint) {
    if (endpoint.address().is_v6()) {
        return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    }
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

Task<VoidResult> serve_bound(net::Listener listener) { co_return co_await listener.run(); }

Task<VoidResult> bind_failed(CoreError error) { co_return fail(std::move(error)); }

// Binds at once, in the caller's order, and says that the server listens
// only once the address is bound: a port taken by another process is
// reported with the address and the reason, and its task ends with the error.
ListenerTask start_listener(const ip::tcp::endpoint& endpoint, net::TlsContext tls,
                            const net::Handler& handler, std::size_t& bound) {
    const bool https = static_cast<bool>(tls);
    auto listener = net::Listener::bind(main_runtime(), endpoint, std::move(tls), handler,
                                        net::limits_from_environment());
    const char* scheme = https ? "https" : "http";
    // Every listener is told on the terminal whatever the log levels: a
    // client of the address that failed reaches whatever holds it.
    if (!listener) {
        std::cout << scheme << " server cannot listen on " << address_text(endpoint) << ": "
                  << listener.error().display() << std::endl;
        return spawn_task(main_runtime(), bind_failed(std::move(listener.error())));
    }
    ++bound;
    std::cout << scheme << " server is listening on " << address_text(endpoint) << std::endl;
    return spawn_task(main_runtime(), serve_bound(std::move(*listener)));
}

// Whether the request is a gRPC call (plain or gRPC-web): a POST whose media
// type is "application/grpc" or one of its "+format" and "-web" variants.
bool is_grpc_call(const net::Request& request) {
    if (request.method() != "POST") {
        return false;
    }
    auto type = request.headers().get("content-type");
    if (!type) {
        return false;
    }
    constexpr std::string_view kGrpc = "application/grpc";
    std::string_view value = std::string_view(*type).substr(0, type->find(';'));
    if (value.size() < kGrpc.size() || !net::header_name_equal(value.substr(0, kGrpc.size()), kGrpc)) {
        return false;
    }
    const std::string_view rest = value.substr(kGrpc.size());
    return rest.empty() || rest.front() == '+' || rest.front() == '-';
}

// Calls for other gRPC services (health checking, reflection) hear in gRPC's
// own terms that there is no such method, not an HTTP status that their
// tools take for a broken transport; every other request goes to `other`.
net::Handler grpc_unimplemented_or(net::Handler other) {
    return [other = std::move(other)](net::Request& request, net::ResponseWriter& writer) -> Task<void> {
        if (is_grpc_call(request)) {
            return grpc_server::answer_unimplemented_method(request, writer);
        }
        return other(request, writer);
    };
}

}  // namespace

net::Handler build_web_router(std::filesystem::path web_root, WebHandlers handlers) {
    Router router;
    router.route("/tavrin.TavrinFileSrv/*rest", Router::Methods::any(),
                 grpc_server::access::access_stack(
                     handlers.api ? std::move(handlers.api)
                                  : grpc_server::api_handler(std::make_shared<grpc_server::Service>())));
    router.layer(permissive_cors);
    net::Handler dav = handlers.dav ? std::move(handlers.dav) : answer_unrouted;
    router.route("/dav", Router::Methods::any(), dav);
    router.route("/dav/", Router::Methods::any(), dav);
    router.route("/dav/*path", Router::Methods::any(), dav);
    router.layer(request_tracing);
    router.route_with_params("/static/:scheme/:host/:preview/*path", Router::Methods::get_head(),
                             handlers.static_stream ? std::move(handlers.static_stream)
                                                    : answer_not_found_with_params);
    router.route_with_params("/log/:log_file_name", Router::Methods::get_head(),
                             loopback_or_token(serve_log_file));
    router.fallback(grpc_unimplemented_or(static_files_handler(std::move(web_root))));
    return Router::into_handler(std::move(router));
}

Task<Result<WebFront>> start_web_server(const ConfigFile& config, WebHandlers handlers) {
    auto loaded = config.config();
    if (!loaded) {
        co_return fail(ErrorKind::GeneralFailure, "config not loaded");
    }
    const WebConfig web = std::move(loaded->webconfig);

    std::filesystem::path web_root = resolve_web_root(web.www_root);
    net::Handler router = build_web_router(web_root, std::move(handlers));
    TV_INFO(kTarget, "starting web server, wwwroot:{}", debug_quoted(web_root.string()));

    WebFront front;
    if (web.cert_file && web.key_file) {
        std::filesystem::path cert_file(*web.cert_file);
        std::filesystem::path key_file(*web.key_file);
        auto tls = co_await load_tls_context(std::move(cert_file), std::move(key_file));
        if (!tls) {
            TV_ERROR(kTarget, "error loading pem file {}", tls.error().diagnostic());
        } else {
            for (const auto& endpoint : wildcard_endpoints(web.https_port)) {
                front.listeners.push_back(start_listener(endpoint, *tls, router, front.bound));
            }
        }
    }
    for (const auto& endpoint : wildcard_endpoints(web.http_port)) {
        front.listeners.push_back(start_listener(endpoint, nullptr, router, front.bound));
    }
    co_return front;
}

}  // namespace cloudapi::web
