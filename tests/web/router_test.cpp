// The route table on its own, with an in-memory response writer: segment
// matching, parameter decoding, layers applied to the routes present when
// they are added, 405 and the fallback.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/runtime.hpp"
#include "web/router.hpp"

namespace {

using cloudapi::kit::Task;
using cloudapi::kit::VoidResult;
using cloudapi::kit::block_on;

using namespace cloudapi;
using cloudapi::web::PathParams;
using cloudapi::web::RouteHandler;
using cloudapi::web::Router;

// Sends requests built in memory through a route table and records the answers, without sockets.
// call() blocks on run_request(), which hands the request and a recording writer to the handler
// and copies out status, body and Allow header. Handlers answer with their name, and layers put a
// mark in front, so a body such as "outer:inner:api" shows which route matched and which layers
// wrap it. table() builds the routes for two of the tests, and the order of its calls decides the
// expected bodies.
class RecordingWriter : public cloudapi::net::ResponseWriter {
public:
    Task<VoidResult> send_head(cloudapi::net::ResponseHead head) override {
        head_ = std::move(head);
        sent_ = true;
        co_return VoidResult{};
    }
    Task<VoidResult> write(cloudapi::net::Bytes chunk) override {
        body_ += chunk;
        co_return VoidResult{};
    }
    Task<VoidResult> finish() override {
        finished_ = true;
        co_return VoidResult{};
    }
    // Drops the trailers, so a test cannot see them through this writer.
    Task<VoidResult> finish(cloudapi::net::HeaderMap) override {
        finished_ = true;
        co_return VoidResult{};
    }
    // Replaces the body, where write() appends to it, and marks the answer as both sent and
    // finished.
    Task<VoidResult> respond(cloudapi::net::ResponseHead head, cloudapi::net::Bytes body) override {
        head_ = std::move(head);
        body_ = std::move(body);
        sent_ = finished_ = true;
        co_return VoidResult{};
    }
    // Sets only the status. The body keeps what it had, which is empty for a new writer.
    Task<VoidResult> respond(std::uint16_t status) override {
        head_.status = status;
        sent_ = finished_ = true;
        co_return VoidResult{};
    }
    bool head_sent() const override { return sent_; }
    bool finished() const override { return finished_; }

    const cloudapi::net::ResponseHead& head() const { return head_; }
    const std::string& body() const { return body_; }

private:
    cloudapi::net::ResponseHead head_;
    std::string body_;
    bool sent_ = false;
    bool finished_ = false;
};

// Holds copies, because the writer is gone once run_request() ends. allow is empty when the header
// is missing.
struct Answer {
    int status;
    std::string body;
    std::string allow;
};

// Takes its arguments by value, so the coroutine owns them in its own frame while it is suspended.
Task<Answer> run_request(cloudapi::net::Handler handler, std::string method, std::string target) {
    cloudapi::net::RequestHead head;
    head.method = std::move(method);
    head.target = std::move(target);
    cloudapi::net::Request request(std::move(head), std::make_unique<cloudapi::net::BufferedBody>());
    RecordingWriter writer;
    // request and writer are locals passed by reference. Awaiting the handler here keeps them
    // alive until it is done.
    co_await handler(request, writer);
    co_return Answer{writer.head().status, writer.body(),
                     std::string(writer.head().headers.get("allow").value_or(""))};
}

// The handler is copied for each call, so one table can serve a whole list of cases.
Answer call(const cloudapi::net::Handler& handler, std::string method, std::string target) {
    return block_on(run_request(handler, std::move(method), std::move(target)));
}

Task<void> reply_text(cloudapi::net::ResponseWriter& writer, std::string text) {
    // The head keeps its default status, which the rows of the test tables expect to be 200.
    cloudapi::net::ResponseHead head;
    co_await writer.respond(std::move(head), std::move(text));
}

// A handler that answers its name and its parameters: "name a=1 b=2".
cloudapi::web::ParamHandler named(std::string name) {
    // The lambda is not itself a coroutine. It builds the text and moves it into reply_text(), so
    // the returned task does not depend on the lambda's captures.
    return [name](cloudapi::net::Request&, cloudapi::net::ResponseWriter& writer, const PathParams& params) {
        std::string text = name;
        for (const auto& param : params) {
            text += " " + param.name + "=" + param.value;
        }
        return reply_text(writer, std::move(text));
    };
}

cloudapi::net::Handler named_plain(std::string name) {
    return [name](cloudapi::net::Request&, cloudapi::net::ResponseWriter& writer) { return reply_text(writer, name); };
}

// A layer that puts a mark in front of what the inner handler answers.
Task<void> marked(std::shared_ptr<const RouteHandler> inner, std::string mark, cloudapi::net::Request& request,
                  cloudapi::net::ResponseWriter& writer, const PathParams& params) {
    // The inner handler answers into a writer of its own, so nothing reaches the real one before
    // the mark is in front.
    RecordingWriter inner_writer;
    co_await (*inner)(request, inner_writer, params);
    // Only the body is carried over. The inner status and headers are dropped, so this layer suits
    // handlers that answer with the default head.
    co_await reply_text(writer, mark + inner_writer.body());
}

cloudapi::web::Layer mark_layer(std::string mark) {
    return [mark](RouteHandler inner) -> RouteHandler {
        // The returned lambda and each running marked() task share ownership of the inner handler,
        // so it lives until the last task has finished.
        auto shared = std::make_shared<const RouteHandler>(std::move(inner));
        return [shared, mark](cloudapi::net::Request& request, cloudapi::net::ResponseWriter& writer,
                              const PathParams& params) {
            return marked(shared, mark, request, writer, params);
        };
    };
}

cloudapi::net::Handler table() {
    Router router;
    router.route("/api/*rest", Router::Methods::any(), named_plain("api"));
    // Wraps only the routes added so far, here the /api one. The later /dav routes do not get this
    // mark.
    router.layer(mark_layer("inner:"));
    router.route("/dav", Router::Methods::any(), named_plain("dav"));
    router.route("/dav/", Router::Methods::any(), named_plain("dav-root"));
    router.route("/dav/*path", Router::Methods::any(), named_plain("dav-path"));
    // Wraps the /dav routes and, for a second time, /api. A later layer lies further out, hence
    // "outer:inner:api". The routes added below stay unmarked.
    router.layer(mark_layer("outer:"));
    router.route_with_params("/static/:scheme/:host/*path", Router::Methods::get_head(),
                             named("static"));
    router.route_with_params("/log/:name", Router::Methods::get_head(), named("log"));
    // Added after both layers and expected to answer without a mark.
    router.fallback(named_plain("fallback"));
    return Router::into_handler(std::move(router));
}

TEST(RouterTest, MatchesSegmentsInOrderWithLayersOfTheirTime) {
    auto handler = table();
    struct Case {
        std::string method;
        std::string target;
        int status;
        std::string body;
    };
    // The query is cut off before matching. Decoding comes after the split into segments, so
    // "a%2Fb" is one segment with the value "a/b". A named parameter needs exactly one segment
    // that is not empty: "/log/" and "/log/a/b" reach the fallback. A bad escape in a route that
    // matches gives 400 and not the fallback.
    const std::vector<Case> cases = {
        {"POST", "/api/", 200, "outer:inner:api"},
        {"POST", "/api/Method?x=1", 200, "outer:inner:api"},
        {"GET", "/api", 200, "fallback"},
        {"GET", "/dav", 200, "outer:dav"},
        {"PROPFIND", "/dav/", 200, "outer:dav-root"},
        {"GET", "/dav/a/b", 200, "outer:dav-path"},
        {"GET", "/davx", 200, "fallback"},
        {"GET", "/static/http/h%3A1/a%20b/c.mkv", 200,
         "static scheme=http host=h:1 path=a b/c.mkv"},
        {"HEAD", "/static/https/h/", 200, "static scheme=https host=h path="},
        {"GET", "/static/http//x", 200, "fallback"},
        {"GET", "/log/a%2Fb", 200, "log name=a/b"},
        {"GET", "/log/", 200, "fallback"},
        {"GET", "/log/a/b", 200, "fallback"},
        {"GET", "/log/%zz", 400, "invalid percent-encoding in path parameter"},
        {"GET", "/log/%ff", 400, "invalid percent-encoding in path parameter"},
        {"GET", "/", 200, "fallback"},
    };
    for (const auto& c : cases) {
        auto answer = call(handler, c.method, c.target);
        EXPECT_EQ(answer.status, c.status) << c.target;
        EXPECT_EQ(answer.body, c.body) << c.target;
    }
}

TEST(RouterTest, OtherMethodsGet405WithAllow) {
    auto handler = table();
    // The path matches but the method does not, so the answer is 405 although the table has a
    // fallback. OPTIONS gets no special treatment.
    for (std::string method : {"POST", "PUT", "OPTIONS"}) {
        auto answer = call(handler, method, "/log/x");
        EXPECT_EQ(answer.status, 405);
        EXPECT_EQ(answer.allow, "GET,HEAD");
    }
}

TEST(RouterTest, WithoutFallbackUnmatchedPathsGet404) {
    Router router;
    router.route("/a", Router::Methods::any(), named_plain("a"));
    auto handler = Router::into_handler(std::move(router));
    // Shows that the table works, so the 404 on the next line comes from the unmatched path alone.
    EXPECT_EQ(call(handler, "GET", "/a").body, "a");
    EXPECT_EQ(call(handler, "GET", "/b").status, 404);
}

}  // namespace
