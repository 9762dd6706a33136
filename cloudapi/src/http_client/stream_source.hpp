// The request body of a transfer when it comes from a producer: the piece
// being sent and the state of the fetch of the next one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kit/core_error.hpp"
#include "http_client/request.hpp"

namespace cloudapi::http_client {

using kit::CoreError;
using kit::Result;

struct StreamSource {
    std::mutex mutex;
    // Called by one fetch at a time (guarded by `fetching`), outside the
    // lock; the fetch holds it while it runs, so a restart may replace it
    // meanwhile. Guarded by `mutex` itself.
    std::shared_ptr<BodyProducer> producer;
    std::optional<std::uint64_t> size;
    // Makes a producer that gives the body from its beginning; none when
    // the body cannot be sent again.
    std::move_only_function<BodyProducer()> restart;
    // Counts restarts: a fetch whose producer was replaced meanwhile drops
    // what it got and asks the fresh one.
    std::uint64_t generation = 0;

    // Guarded by `mutex`.
    std::string piece;
    std::size_t position = 0;
    std::uint64_t produced = 0;
    bool fetching = false;
    bool ended = false;
    // The transfer paused for want of data and waits for the fetch.
    bool waiting = false;
    std::optional<CoreError> error;

    // Under the lock: takes a fetched piece (or the end) and checks it
    // against the announced size.
    void accept(Result<std::optional<std::string>> fetched);
    // Under the lock: the body begins again from a fresh producer; false
    // when there is no restart.
    bool start_again();
};

}  // namespace cloudapi::http_client
