#include "kit/logging/terminal_sink.hpp"

#include <cerrno>
#include <string_view>
#include <utility>

#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

namespace cloudapi::kit::logging {

namespace {

// Writes all of `text`, waiting for a descriptor that was left non-blocking;
// gives up on a descriptor that fails (a terminal that is gone).
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written >= 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return;
        pollfd wanted{.fd = fd, .events = POLLOUT, .revents = 0};
        if (::poll(&wanted, 1, -1) < 0 && errno != EINTR)
            return;
    }
}

}  // namespace

TerminalSink::TerminalSink(int fd, std::size_t capacity)
    : fd_(fd),
      queue_({.write = [this](std::chrono::system_clock::time_point,
                              std::string_view line) { write_all(fd_, line); },
              .flush = {},
              .dropped =
                  [this](std::uint64_t count) {
                      write_all(fd_, fmt::format("{} log lines dropped: the terminal did not "
                                                 "take them in time\n",
                                                 count));
                  }},
             capacity) {}

void TerminalSink::submit(std::string line) {
    queue_.submit(std::chrono::system_clock::now(), std::move(line));
}

bool TerminalSink::flush_for(std::chrono::milliseconds limit) { return queue_.flush_for(limit); }

}  // namespace cloudapi::kit::logging
