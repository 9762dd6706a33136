/*
 * Wraps a route handler so that its request leaves log events at the start, at the response head
 * and at the end of the body. The handler is given a TracingWriter in place of the real writer,
 * and that object reports on the response as it passes through. What the writer cannot see, an
 * exception or a handler that returns without answering, is logged by the coroutine around it.
 */
#include "web/request_trace.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include "kit/logging/logging.hpp"
#include "kit/logging/span.hpp"
#include "net/forwarding_writer.hpp"
#include "web/log_target.hpp"

namespace cloudapi::web {

using kit::Task;
using kit::VoidResult;
using net::ForwardingWriter;

namespace {


using Clock = std::chrono::steady_clock;

// Every event of a traced request is logged inside this span.
const kit::logging::Span& request_span() {
    // Built once on first use and shared by all requests, so it carries no fields of a single
    // request.
    static const kit::logging::Span span{kit::logging::Level::Debug, "http-request", {}};
    return span;
}

std::int64_t elapsed_ms(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Lives in the frame of traced() for one request. Its flag lets later steps see that an ERROR
// event was already written: a 500 whose body then breaks off is logged as a failure once.
class TracingWriter : public ForwardingWriter {
public:
    TracingWriter(net::ResponseWriter& inner, Clock::time_point start)
        : ForwardingWriter(inner), start_(start) {}

    bool failure_logged() const { return failure_logged_; }

    void log_failure(std::string_view reason) {
        failure_logged_ = true;
        TV_ERROR_IN(request_span(), kTarget, "response failed classification={} latency={} ms", reason,
                    elapsed_ms(start_));
    }

protected:
    void adjust_head(net::ResponseHead& head) override {
        TV_DEBUG_IN(request_span(), kTarget, "finished processing request latency={} ms status={}", elapsed_ms(start_),
                 head.status);
        if (head.status >= 500) {
            log_failure(fmt::format("Status code: {}", head.status));
        }
    }

    void response_ended(const VoidResult& outcome) override {
        if (outcome) {
            TV_DEBUG_IN(request_span(), kTarget, "end of stream stream_duration={} ms", elapsed_ms(start_));
        } else if (!failure_logged_) {
            // The outcome holds an error in this branch, so reading it is valid; a failure already
            // logged for the status is not repeated.
            log_failure(outcome.error().diagnostic());
        }
    }

private:
    Clock::time_point start_;
    bool failure_logged_ = false;
};

// Co-owns the handler, so it stays alive while the task is suspended.
Task<void> traced(std::shared_ptr<const RouteHandler> inner, net::Request& request,
                  net::ResponseWriter& writer, const PathParams& params) {
    const auto start = Clock::now();
    std::string_view path = request.path();
    TV_DEBUG_IN(request_span(), kTarget, "started {} {}", request.method(), path.empty() ? "/" : path);
    TracingWriter tracing_writer(writer, start);
    std::exception_ptr error;
    try {
        co_await (*inner)(request, tracing_writer, params);
    } catch (...) {
        // The exception is kept so that the checks below run after the handler has ended, outside
        // the catch block.
        error = std::current_exception();
    }
    if (error) {
        // A request the peer gave up (reset, closed) is no failure of ours.
        if (!request.is_cancelled() && !tracing_writer.failure_logged()) {
            tracing_writer.log_failure("handler failed");
        }
        // Tracing only observes: the caller gets the same exception it would get without this
        // layer.
        std::rethrow_exception(error);
    }
    // A handler may return normally without having sent a head; without this test such a request
    // would leave only its "started" event.
    if (!tracing_writer.head_sent() && !tracing_writer.failure_logged()) {
        tracing_writer.log_failure("no response");
    }
}

}  // namespace

RouteHandler request_tracing(RouteHandler inner) {
    auto shared = std::make_shared<const RouteHandler>(std::move(inner));
    return [shared](net::Request& request, net::ResponseWriter& writer, const PathParams& params) {
        return traced(shared, request, writer, params);
    };
}

}  // namespace cloudapi::web
