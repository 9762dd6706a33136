// The route table of the web server: routes matched by path segments, layers
// wrapping the routes present when they are applied, and a fallback for
// every path that matches no route.
//
// A pattern is made of "/"-separated segments: a literal segment matches the
// same text as sent (still percent-encoded); ":name" matches exactly one
// segment that is not empty; "*name", the last segment, matches the rest of
// the path, further "/" included, possibly empty ("/api/*rest" takes
// "/api/" and "/api/a/b"). Routes are tried in the order they were added;
// the query never takes part.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_message.hpp"
#include "kit/task.hpp"

namespace cloudapi::web {

using kit::Task;

struct PathParam {
    std::string name;
    std::string value;
};
// In pattern order. Routes added with a ParamHandler see decoded values; the
// layers see the values as sent.
using PathParams = std::vector<PathParam>;

// The value of the named parameter; empty when there is none.
std::string_view path_param(const PathParams& params, std::string_view name);

using RouteHandler =
    std::function<Task<void>(net::Request&, net::ResponseWriter&, const PathParams&)>;
// A handler that takes the parameters percent-decoded.
using ParamHandler = RouteHandler;
using Layer = std::function<RouteHandler(RouteHandler)>;

class Router {
public:
    // Which methods a route takes; a request of another method gets 405
    // with an Allow header.
    struct Methods {
        // Empty: every method.
        std::vector<std::string> names;
        static Methods any() { return {}; }
        static Methods get_head() { return {{"GET", "HEAD"}}; }
        bool allows(std::string_view method) const;
    };

    // A route whose handler takes the whole request and no parameters.
    void route(std::string_view pattern, Methods methods, net::Handler handler);
    // A route whose handler takes the percent-decoded parameters. A value
    // with an invalid escape, or that is not UTF-8 once decoded, is answered
    // 400 before the handler runs.
    void route_with_params(std::string_view pattern, Methods methods, ParamHandler handler);
    // Wraps every route added so far (not the fallback, nor later routes).
    void layer(const Layer& layer);
    // Takes every request that matches no route. Without one: 404.
    void fallback(net::Handler handler);

    // The router as one handler shared by every listener.
    static net::Handler into_handler(Router router);

private:
    struct Route {
        std::vector<std::string> segments;
        Methods methods;
        RouteHandler handler;
    };

    void add(std::string_view pattern, Methods methods, RouteHandler handler);

    struct Match {
        const Route* route;
        PathParams params;
    };
    std::optional<Match> find(std::string_view path) const;

    static Task<void> dispatch(std::shared_ptr<const Router> router, net::Request& request,
                               net::ResponseWriter& writer);

    std::vector<Route> routes_;
    net::Handler fallback_;
};

// 405 with "Allow" naming the methods.
Task<void> answer_method_not_allowed(net::ResponseWriter& writer, std::string_view allow);

}  // namespace cloudapi::web
