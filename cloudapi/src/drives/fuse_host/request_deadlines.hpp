// The requests of one mount that wait for their answer, each with the time
// by which it is answered whatever its callback does. A request gets
// exactly one reply: the first of its callback and its deadline to claim
// it sends it; the other finds the claim gone and sends nothing (the
// request's fuse_req may be freed by then and is never touched again).
//
// A request that is answered by its deadline while its callback still runs
// on a dispatcher thread writes that thread off, so that the dispatcher can
// serve the other requests with a new one.
//
// Lock: lock_ is taken before the dispatch loop's lock (on_written_off)
// and no other; replies are sent after it is released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

struct fuse_req;

namespace cloudapi::drives::fuse_host {

class RequestDeadlines {
public:
    // `on_written_off` runs on the watchdog thread, under lock_ (it must
    // take no lock that is held around a call of this class), once for
    // every dispatcher thread whose request was answered under it.
    RequestDeadlines(std::chrono::milliseconds limit, std::function<void()> on_written_off);
    RequestDeadlines(const RequestDeadlines&) = delete;
    RequestDeadlines& operator=(const RequestDeadlines&) = delete;
    ~RequestDeadlines();

    std::chrono::milliseconds limit() const { return limit_; }

    // Starts and ends the watchdog; a request still waiting at stop stays
    // waiting, for its callback or for the unmount to answer it.
    void start();
    void stop();

    // A request taken up by the calling dispatcher thread; `late_errno` is
    // what its deadline answers. The id names it from then on.
    std::uint64_t enter(fuse_req* req, int late_errno);
    // The request is answered later from another thread: its deadline no
    // longer writes off the dispatcher thread that took it up.
    void hand_off(std::uint64_t id);
    // The right to send the request's one reply: true once, for the first
    // caller, when the deadline has not answered it already.
    bool claim(std::uint64_t id);
    // Answers every request still waiting with `error` at once (an unmount
    // that cut the connection), writing off the threads that serve them.
    void expire_all(int error);
    // Whether the request still waits for its answer.
    bool waiting(std::uint64_t id);
    // The dispatcher thread is done with the request. True when its
    // deadline had written the thread off (the callback came back late).
    bool leave(std::uint64_t id);

private:
    struct Waiting {
        fuse_req* req = nullptr;
        std::chrono::steady_clock::time_point deadline;
        int late_errno = 0;
        bool on_thread = true;
    };

    void watch();
    // Takes the requests due by `now` (all with nullopt) out of the table:
    // what to reply to each. Under lock_.
    std::vector<std::pair<fuse_req*, int>> take_due(std::optional<std::chrono::steady_clock::time_point> now,
                                                    std::optional<int> error);

    const std::chrono::milliseconds limit_;
    const std::function<void()> on_written_off_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::unordered_map<std::uint64_t, Waiting> waiting_;
    // Requests answered by their deadline while their thread still serves them.
    std::unordered_set<std::uint64_t> written_off_;
    std::uint64_t next_id_ = 1;
    bool stopping_ = false;
    std::thread watchdog_;
};

}  // namespace cloudapi::drives::fuse_host
