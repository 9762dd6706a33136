/*
 * Keeps routes in a list and finds the one for a request by comparing segments in order. Setup
 * comes first: routes are added, layers wrap the handlers present, and into_handler then freezes
 * the table behind a shared const pointer. For each request, dispatch looks up the path, checks
 * the method and calls the route's handler with the captured parameters. Decoding sits innermost,
 * inside the handler that route_with_params stores, so layers around it see raw values.
 */
#include "web/router.hpp"

#include <utility>

#include "net/http/percent.hpp"

namespace cloudapi::web {

using kit::Task;
using net::http::percent_decode;

namespace {

// The pieces between the "/" of a path or pattern (without its leading "/"),
// each with its offset in the text.
struct Segment {
    // A view into the split path, valid only as long as that text; the offset lets a "*" segment
    // take the rest of the path in one cut.
    std::string_view text;
    std::size_t offset;
};

// A trailing "/" yields a last empty segment: "/" gives one empty segment and "/a/" gives "a" and
// "". Text that does not start with "/" gives none.
std::vector<Segment> split_segments(std::string_view path) {
    std::vector<Segment> segments;
    if (path.empty() || path.front() != '/') {
        return segments;
    }
    std::size_t pos = 1;
    for (;;) {
        auto end = path.find('/', pos);
        if (end == std::string_view::npos) {
            segments.push_back({path.substr(pos), pos});
            return segments;
        }
        segments.push_back({path.substr(pos, end - pos), pos});
        pos = end + 1;
    }
}

Task<void> answer_bad_parameter(net::ResponseWriter& writer) {
    net::ResponseHead head;
    head.status = 400;
    head.headers.set("content-type", "text/plain; charset=utf-8");
    net::Bytes body = "invalid percent-encoding in path parameter";
    co_await writer.respond(std::move(head), std::move(body));
}

// The parameters are taken by value: they are decoded in place without changing what the layers
// hold, and the copy lives in the coroutine frame while the handler runs.
Task<void> call_decoded(std::shared_ptr<const ParamHandler> handler, net::Request& request,
                        net::ResponseWriter& writer, PathParams params) {
    for (auto& param : params) {
        auto decoded = percent_decode(param.value);
        if (!decoded) {
            // The first value that fails to decode ends the request, before the handler is called.
            co_await answer_bad_parameter(writer);
            co_return;
        }
        param.value = std::move(*decoded);
    }
    co_await (*handler)(request, writer, params);
}

Task<void> answer_not_found(net::ResponseWriter& writer) { co_await writer.respond(404); }

}  // namespace

// The first parameter of that name wins. The view points into "params" and must not outlive it; a
// parameter captured empty looks the same as a missing one.
std::string_view path_param(const PathParams& params, std::string_view name) {
    for (const auto& param : params) {
        if (param.name == name) {
            return param.value;
        }
    }
    return {};
}

bool Router::Methods::allows(std::string_view method) const {
    if (names.empty()) {
        return true;
    }
    for (const auto& name : names) {
        // Exact and case-sensitive; HEAD is not implied by GET and must be listed.
        if (name == method) {
            return true;
        }
    }
    return false;
}

void Router::route(std::string_view pattern, Methods methods, net::Handler handler) {
    add(pattern, std::move(methods),
        [handler = std::move(handler)](net::Request& request, net::ResponseWriter& writer,
                                       const PathParams&) { return handler(request, writer); });
}

void Router::route_with_params(std::string_view pattern, Methods methods, ParamHandler handler) {
    // Shared so that each task can co-own the handler while it is suspended.
    auto shared = std::make_shared<const ParamHandler>(std::move(handler));
    add(pattern, std::move(methods),
        [shared](net::Request& request, net::ResponseWriter& writer, const PathParams& params) {
            return call_decoded(shared, request, writer, params);
        });
}

void Router::add(std::string_view pattern, Methods methods, RouteHandler handler) {
    std::vector<std::string> segments;
    for (const auto& segment : split_segments(pattern)) {
        // Copied into strings because the pattern is only a view that may end after this call.
        segments.emplace_back(segment.text);
    }
    routes_.push_back(Route{std::move(segments), std::move(methods), std::move(handler)});
}

void Router::layer(const Layer& layer) {
    for (auto& route : routes_) {
        // Each layer wraps the result of the one before, so the layer applied last runs first on a
        // request.
        route.handler = layer(std::move(route.handler));
    }
}

void Router::fallback(net::Handler handler) { fallback_ = std::move(handler); }

std::optional<Router::Match> Router::find(std::string_view path) const {
    auto segments = split_segments(path);
    for (const auto& route : routes_) {
        PathParams params;
        std::size_t i = 0;
        bool matched = true;
        for (; i < route.segments.size(); ++i) {
            const std::string& pattern = route.segments[i];
            if (i >= segments.size()) {
                matched = false;
                break;
            }
            if (!pattern.empty() && pattern.front() == '*') {
                params.push_back({pattern.substr(1), std::string(path.substr(segments[i].offset))});
                i = segments.size();
                break;
            }
            if (!pattern.empty() && pattern.front() == ':') {
                if (segments[i].text.empty()) {
                    matched = false;
                    break;
                }
                params.push_back({pattern.substr(1), std::string(segments[i].text)});
                continue;
            }
            if (segments[i].text != pattern) {
                matched = false;
                break;
            }
        }
        // Refuses a path with segments left over: "/log/a/b" has three, while
        // "/log/:log_file_name" uses up two.
        if (matched && i == segments.size()) {
            // Points into routes_, so the table must not change while the match is in use.
            return Match{&route, std::move(params)};
        }
    }
    return std::nullopt;
}

// Holding the router by value keeps the matched route alive until the response is done.
Task<void> Router::dispatch(std::shared_ptr<const Router> router, net::Request& request,
                            net::ResponseWriter& writer) {
    auto match = router->find(request.path());
    if (!match) {
        if (router->fallback_) {
            co_await router->fallback_(request, writer);
        } else {
            co_await answer_not_found(writer);
        }
        co_return;
    }
    const Route& route = *match->route;
    // The method plays no part in the lookup: the first route whose path matches decides, and a
    // later one with the same pattern is not tried for a 405.
    if (!route.methods.allows(request.method())) {
        std::string allow;
        for (const auto& name : route.methods.names) {
            // The list is not empty here, since an empty one allows every method; GET and HEAD
            // give "GET,HEAD".
            allow += allow.empty() ? name : "," + name;
        }
        co_await answer_method_not_allowed(writer, allow);
        co_return;
    }
    co_await route.handler(request, writer, match->params);
}

net::Handler Router::into_handler(Router router) {
    // From here on the table is const, so routes, layers and the fallback must be set before this
    // call.
    auto shared = std::make_shared<const Router>(std::move(router));
    return [shared](net::Request& request, net::ResponseWriter& writer) {
        return dispatch(shared, request, writer);
    };
}

Task<void> answer_method_not_allowed(net::ResponseWriter& writer, std::string_view allow) {
    net::ResponseHead head;
    head.status = 405;
    head.headers.set("allow", std::string(allow));
    net::Bytes body;
    co_await writer.respond(std::move(head), std::move(body));
}

}  // namespace cloudapi::web
