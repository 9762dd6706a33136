// The terminal's lines, written to standard output by a thread of their own.
// A terminal that stops reading (Ctrl-S, a pager left at a page, a supervisor
// that does not drain its pipe) holds only that thread: the emitters queue
// their lines and go on, lines past the queue's room are dropped, and the
// count of them is written once the terminal reads again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "kit/logging/line_queue.hpp"

namespace cloudapi::kit::logging {

inline constexpr std::size_t kTerminalQueueCapacity = 10000;

class TerminalSink {
public:
    // Writes to the descriptor `fd`, which stays open and is not closed here.
    explicit TerminalSink(int fd, std::size_t capacity = kTerminalQueueCapacity);

    void submit(std::string line);
    // Waits at most `limit` for the lines queued so far to be written; false
    // when the terminal did not take them in that time.
    bool flush_for(std::chrono::milliseconds limit);
    // Lines dropped so far.
    std::uint64_t dropped() const { return queue_.dropped(); }

private:
    int fd_;
    LineQueue queue_;  // last: its writer stops before the rest goes
};

}  // namespace cloudapi::kit::logging
