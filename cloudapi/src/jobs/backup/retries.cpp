/*
 * Decides when a destination that fell behind is due for another walk. Failed walks and changes
 * that did not arrive both end in wait_for, which turns the failure count into the next moment; an
 * opened folder pulls that moment forward. The entries are keyed by the destination's VPath text
 * and change under the table's write lock.
 */
#include "jobs/backup/retries.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "kit/clock.hpp"
#include "kit/vpath.hpp"

namespace cloudapi::jobs::backup {

using kit::VPath;
using kit::clock;

namespace {

constexpr std::uint32_t kMaxShift = 11;

void wait_for(WalkRetry& retry) {
    // Failures 1, 2, 3 give 2, 4, 8 s; from 11 on the shift is held, so the wait stays at 2048 s.
    const auto wait = std::min(std::chrono::seconds(1u << std::min(retry.failures, kMaxShift)),
                               std::chrono::seconds(3600));
    retry.not_before = clock().now() + wait;
}

}  // namespace

void back_off_destination(BackupState& state, const std::string& destination) {
    auto& retry = state.retries[VPath(destination).str()];
    retry.failures = std::min(retry.failures + 1, kMaxShift + 1);
    wait_for(retry);
}

void note_destination_failure(std::string_view source, const std::string& folder) {
    auto& manager = backup_manager();
    std::unique_lock lock(manager.lock);
    BackupState* state = manager.find(source);
    if (!state) return;
    const VPath target(folder);
    const Destination* owner = nullptr;
    for (const auto& destination : state->backup.destinations) {
        const VPath path(destination.path);
        if (!target.starts_with(path)) continue;
        // With destinations /b and /b/c, a failure in /b/c/d counts for /b/c, the one with more
        // components.
        if (!owner || path.components().size() > VPath(owner->path).components().size()) owner = &destination;
    }
    if (!owner) return;
    const std::string key = VPath(owner->path).str();
    // Must be read before operator[] below, which creates a missing entry.
    const bool waiting = state->retries.contains(key);
    auto& retry = state->retries[key];
    retry.last_failure = clock().now();
    if (waiting) return;
    retry.failures = std::max<std::uint32_t>(retry.failures, 1);
    wait_for(retry);
}

void retry_destinations_at(const std::string& folder) {
    const VPath opened(folder);
    auto& manager = backup_manager();
    std::unique_lock lock(manager.lock);
    for (auto& [source, state] : manager.table) {
        for (auto& [destination, retry] : state.retries) {
            const VPath path(destination);
            // The failure count is kept, so another failed walk carries on with the longer waits.
            if (path.starts_with(opened) || opened.starts_with(path)) retry.not_before = clock().now();
        }
    }
}

}  // namespace cloudapi::jobs::backup
