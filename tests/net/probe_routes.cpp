/*
 * Routes for tests that need to see a handler from the inside. The handler built here picks a
 * coroutine by request path; the coroutine updates counters in a shared Probe, may wait at its
 * gate, and records how it ended. Whoever holds the same Probe reads the counters, opens the gate
 * and collects the result through ending(). Paths not listed here fall through to test_routes.
 */
#include "net/probe_routes.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/net_support.hpp"
#include "net/test_routes.hpp"

namespace cloudapi::net::testing {

using cloudapi::kit::Task;

// The first report wins. A second set_value() on a promise would throw, so the once flag drops
// later calls; this lets probe_routes report "cancelled" after a route has already reported
// "finished".
void Probe::end(const std::string& how) {
    std::call_once(once_, [&] { ended_.set_value(how); });
}

std::optional<std::string> Probe::ending() {
    // A timeout leaves the future valid, so the call may be repeated. get() uses the future up, so
    // ending() must not be called again once it has given a value.
    if (future_.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
    return future_.get();
}

namespace {

Task<void> hold(Probe& probe, Request& request, ResponseWriter& writer) {
    // Raised before the gate, so a test can tell that the handler is running while it has not yet
    // read any of the body.
    ++probe.started;
    co_await probe.gate.wait();
    std::size_t total = 0;
    bool pattern_ok = true;
    while (true) {
        auto chunk = co_await request.read_chunk();
        if (!chunk || !*chunk) break;
        // total is the offset of this chunk in the whole body: with 10 bytes already read, index 0
        // is compared with body_pattern(10), wherever the chunk borders fall.
        for (std::size_t i = 0; i < (*chunk)->size(); ++i)
            if ((**chunk)[i] != body_pattern(total + i)) pattern_ok = false;
        total += (*chunk)->size();
    }
    ResponseHead head;
    std::string body = std::to_string(total) + (pattern_ok ? " ok" : " bad");
    co_await writer.respond(std::move(head), std::move(body));
    probe.end("finished");
}

Task<void> flood(Probe& probe, ResponseWriter& writer) {
    ResponseHead head;
    co_await writer.send_head(std::move(head));
    for (int i = 0; i < 512; ++i) {
        Bytes chunk(64 * 1024, static_cast<char>('a' + i % 26));
        auto written = co_await writer.write(std::move(chunk));
        if (!written) {
            probe.end("write failed");
            co_return;
        }
        // Added after write() succeeded, so a refused chunk is not counted.
        probe.written += 64 * 1024;
    }
    co_await writer.finish();
    probe.end("finished");
}

Task<void> forever(Probe& probe, ResponseWriter& writer) {
    ResponseHead head;
    co_await writer.send_head(std::move(head));
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer pause(executor);
    // The loop is left by a failed write or by an exception, which the catch in probe_routes turns
    // into an ending.
    while (true) {
        Bytes chunk(1024, 'x');
        auto written = co_await writer.write(std::move(chunk));
        if (!written) {
            probe.end("write failed");
            co_return;
        }
        probe.written += 1024;
        pause.expires_after(std::chrono::milliseconds(1));
        co_await pause.async_wait(boost::asio::use_awaitable);
    }
}

Task<void> late(Probe& probe, ResponseWriter& writer) {
    ResponseHead head;
    co_await writer.send_head(std::move(head));
    co_await probe.gate.wait();
    Bytes body = "late";
    auto written = co_await writer.write(std::move(body));
    if (!written) {
        probe.end("write failed");
        co_return;
    }
    co_await writer.finish();
    probe.end("finished");
}

// Needs no Probe: once the wait returns, the wrapper in probe_routes sees is_cancelled() and
// records the ending.
Task<void> wait_for_cancel(Request& request, ResponseWriter& writer) {
    ResponseHead head;
    co_await writer.send_head(std::move(head));
    Bytes hello = "waiting\n";
    co_await writer.write(std::move(hello));
    co_await request.cancellation().wait();
}

}  // namespace

Handler probe_routes(std::shared_ptr<Probe> probe) {
    return [probe](Request& request, ResponseWriter& writer) -> Task<void> {
        auto path = request.path();
        try {
            if (path == "/hold")
                co_await hold(*probe, request, writer);
            else if (path == "/flood")
                co_await flood(*probe, writer);
            else if (path == "/forever")
                co_await forever(*probe, writer);
            else if (path == "/late")
                co_await late(*probe, writer);
            else if (path == "/wait")
                co_await wait_for_cancel(request, writer);
            else
                co_await test_routes(request, writer);
        } catch (const std::exception&) {
            // A cancellation may surface as an exception, so the flag decides which word is
            // recorded. The rethrow lets the caller still see the failure.
            probe->end(request.is_cancelled() ? "cancelled" : "error");
            throw;
        }
        // Covers routes that return normally after a cancellation. A request for another path that
        // ends well and uncancelled records nothing, so ending() then times out.
        if (request.is_cancelled()) probe->end("cancelled");
    };
}

}  // namespace cloudapi::net::testing
