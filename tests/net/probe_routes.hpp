// Handlers that report to the test what happened to them: when they
// started, how much they wrote, how they ended; and that wait at a gate the
// test opens.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/http_message.hpp"
#include "kit/async_event.hpp"

namespace cloudapi::net::testing {

using cloudapi::kit::AsyncEvent;

struct Probe {
    AsyncEvent gate;
    std::atomic<int> started{0};
    std::atomic<std::size_t> written{0};

    // How the handler ended: "finished", "cancelled", "write failed".
    void end(const std::string& how);
    // Waits for end() (at most kPatience); empty when it never came.
    std::optional<std::string> ending();

private:
    std::once_flag once_;
    std::promise<std::string> ended_;
    std::future<std::string> future_ = ended_.get_future();
};

// /hold     counts as started, waits at the gate, then reads the body and
//           answers "<bytes> <pattern ok|bad>"
// /flood    writes 32 MiB in 64 KiB chunks, counting them in `written`
// /forever  writes 1 KiB chunks until a write fails or it is cancelled
// /late     sends a head at once, then waits at the gate and ends with "late"
// /wait     sends a head, then waits for the request's cancellation
// other paths go to test_routes
Handler probe_routes(std::shared_ptr<Probe> probe);

}  // namespace cloudapi::net::testing
