/*
 * Turns the requests, holds and head state of a connection into one number, its closing rank.
 * Changes are made under the mutex and end in publish, which recomputes the rank; close_rank reads
 * the result without the lock. ConnectionHold ties a hold and its release to the lifetime of an
 * object.
 */
#include "net/connection_activity.hpp"

#include <utility>

namespace cloudapi::net {

namespace {

// Held connections rank below every idle one, among themselves oldest
// first.
constexpr std::int64_t kHeldBias = std::int64_t{1} << 62;

std::int64_t ticks(ConnectionActivity::Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace

ConnectionActivity::ConnectionActivity() : idle_since_(Clock::now()), rank_(ticks(idle_since_)) {}

void ConnectionActivity::set_idle() {
    std::lock_guard lock(mutex_);
    requests_ = 0;
    head_ = false;
    idle_since_ = Clock::now();
    publish();
}

void ConnectionActivity::set_busy() {
    std::lock_guard lock(mutex_);
    requests_ = 1;
    head_ = false;
    publish();
}

void ConnectionActivity::set_receiving_head() {
    std::lock_guard lock(mutex_);
    requests_ = 0;
    // Repeated calls keep the first time, so a head that arrives in pieces does not look newly
    // held.
    if (!head_) held_since_ = Clock::now();
    head_ = true;
    publish();
}

void ConnectionActivity::set_receiving_body() {
    // Held like a head: the peer, not the service, keeps the request going.
    set_receiving_head();
}

void ConnectionActivity::stream_opened() {
    std::lock_guard lock(mutex_);
    ++requests_;
    publish();
}

void ConnectionActivity::stream_ended() {
    std::lock_guard lock(mutex_);
    // Idle time starts only when the last open stream ends; an extra call cannot take the count
    // below zero.
    if (requests_ > 0 && --requests_ == 0) idle_since_ = Clock::now();
    publish();
}

void ConnectionActivity::hold() {
    std::lock_guard lock(mutex_);
    // Overlapping holds keep the time of the first one.
    if (holds_++ == 0) held_since_ = Clock::now();
    publish();
}

void ConnectionActivity::release() {
    std::lock_guard lock(mutex_);
    if (holds_ > 0) --holds_;
    publish();
}

void ConnectionActivity::publish() {
    std::int64_t rank = kBusy;
    // With three requests and two holds one request is still at work, so the rank stays kBusy; a
    // third hold makes the connection held.
    if (head_ || (holds_ > 0 && holds_ >= requests_))
        rank = ticks(held_since_) - kHeldBias;
    else if (requests_ == 0)
        rank = ticks(idle_since_);
    // Relaxed order is enough because the reader uses this number alone and no other field with
    // it.
    rank_.store(rank, std::memory_order_relaxed);
}

std::optional<std::int64_t> ConnectionActivity::close_rank() const {
    auto rank = rank_.load(std::memory_order_relaxed);
    if (rank == kBusy) return std::nullopt;
    return rank;
}

ConnectionHold::ConnectionHold(std::shared_ptr<ConnectionActivity> activity) : activity_(std::move(activity)) {
    if (activity_) activity_->hold();
}

ConnectionHold::~ConnectionHold() {
    if (activity_) activity_->release();
}

}  // namespace cloudapi::net
