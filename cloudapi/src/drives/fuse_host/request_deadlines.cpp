// Gives each request a deadline and settles who may reply to it, through one table guarded by one
// mutex. A dispatcher thread enters a request, its callback has to win the claim before replying,
// and leave tells the thread whether it was written off meanwhile. The watchdog sleeps until the
// nearest deadline, takes due requests out of the table and answers them; expire_all does this at
// once for all that wait. Removal from the table decides who replies.
#define FUSE_USE_VERSION 312
#include "drives/fuse_host/request_deadlines.hpp"

#include <fuse_lowlevel.h>

#include <utility>
#include <vector>

#include "kit/logging/logging.hpp"
#include "drives/fuse_host/log_target.hpp"

namespace cloudapi::drives::fuse_host {

RequestDeadlines::RequestDeadlines(std::chrono::milliseconds limit, std::function<void()> on_written_off)
    : limit_(limit), on_written_off_(std::move(on_written_off)) {}

RequestDeadlines::~RequestDeadlines() { stop(); }

void RequestDeadlines::start() {
    std::lock_guard guard(lock_);
    // A second start does nothing while the watchdog runs; once stop has joined it, the thread is
    // no longer joinable and start can launch a new one.
    if (watchdog_.joinable()) return;
    stopping_ = false;
    watchdog_ = std::thread([this] { watch(); });
}

void RequestDeadlines::stop() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined with lock_ released, because watch needs it to wake up and see stopping_.
    if (watchdog_.joinable()) watchdog_.join();
}

std::uint64_t RequestDeadlines::enter(fuse_req* req, int late_errno) {
    std::lock_guard guard(lock_);
    const std::uint64_t id = next_id_++;
    waiting_.emplace(id, Waiting{req, std::chrono::steady_clock::now() + limit_, late_errno, true});
    return id;
}

void RequestDeadlines::hand_off(std::uint64_t id) {
    std::lock_guard guard(lock_);
    if (auto it = waiting_.find(id); it != waiting_.end()) it->second.on_thread = false;
}

bool RequestDeadlines::claim(std::uint64_t id) {
    std::lock_guard guard(lock_);
    return waiting_.erase(id) == 1;
}

bool RequestDeadlines::waiting(std::uint64_t id) {
    std::lock_guard guard(lock_);
    return waiting_.contains(id);
}

bool RequestDeadlines::leave(std::uint64_t id) {
    std::lock_guard guard(lock_);
    if (auto it = waiting_.find(id); it != waiting_.end() && it->second.on_thread) {
        // Every operation replies or hands its request off before it ends;
        // one that did neither keeps its deadline, which then answers it.
        it->second.on_thread = false;
    }
    return written_off_.erase(id) == 1;
}

std::vector<std::pair<fuse_req*, int>> RequestDeadlines::take_due(
    std::optional<std::chrono::steady_clock::time_point> now, std::optional<int> error) {
    std::vector<std::pair<fuse_req*, int>> answers;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (now && it->second.deadline > *now) {
            ++it;
            continue;
        }
        answers.emplace_back(it->second.req, error.value_or(it->second.late_errno));
        if (it->second.on_thread) {
            // Under the lock, so that the thread's leave cannot come first.
            written_off_.insert(it->first);
            // Runs on the watchdog or on the caller of expire_all, whichever is taking the
            // requests.
            on_written_off_();
        }
        it = waiting_.erase(it);
    }
    return answers;
}

void RequestDeadlines::expire_all(int error) {
    std::unique_lock guard(lock_);
    const auto answers = take_due(std::nullopt, error);
    guard.unlock();
    for (const auto& [req, reply] : answers) fuse_reply_err(req, reply);
}

void RequestDeadlines::watch() {
    std::unique_lock guard(lock_);
    while (!stopping_) {
        const auto now = std::chrono::steady_clock::now();
        const auto answers = take_due(now, std::nullopt);
        if (!answers.empty()) {
            guard.unlock();
            TV_WARN(kTarget, "{} drive requests unanswered after {} ms, answered with an error",
                    answers.size(), limit_.count());
            for (const auto& [req, error] : answers) fuse_reply_err(req, error);
            guard.lock();
            // Looks again before sleeping: while the lock was released for the replies, stopping_
            // may have been set or more deadlines passed.
            continue;
        }
        // The sleep is capped at now + limit_, and a request entered during it is due no earlier,
        // so enter need not wake the watchdog. With a limit of 1000 ms, a request entered 200 ms
        // into the sleep is due at 1200 ms.
        auto next = now + limit_;
        for (const auto& [id, request] : waiting_) next = std::min(next, request.deadline);
        wake_.wait_until(guard, next);
    }
}

}  // namespace cloudapi::drives::fuse_host
