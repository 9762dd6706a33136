/*
 * Counts the file handles that API callers hold open and closes those left idle. A place is taken
 * with reserve() and tied to its handle with opened(); a Use marks the handle busy while it lives,
 * and close() or the background sweep gives the place back. The slots, the counts and the sweep
 * flag share one lock, which is not held while a file handle is being closed.
 */
#include "grpc_server/api_file_handles.hpp"

#include <algorithm>

#include <sys/resource.h>

#include "grpc_server/access/token_check.hpp"
#include "kit/env_tunables.hpp"
#include "kit/secret_compare.hpp"
#include "vfs/fs/file_handles.hpp"
#include "kit/logging/logging.hpp"
#include "kit/runtime.hpp"
#include "vfs/virtual_file_system.hpp"
#include "grpc_server/log_target.hpp"

namespace cloudapi::grpc_server {

using access::strip_bearer_prefix;
using kit::Clock;
using kit::Sha256Digest;
using kit::Task;
using kit::VoidResult;
using kit::clock;
using kit::env_unsigned;
using kit::main_runtime;
using kit::sha256_digest;
using vfs::get_file_system;
using vfs::fs::close_file_handle;

std::chrono::seconds api_file_idle_limit() {
    // Read once, so later changes to the variable have no effect. Zero means the default of 600 s
    // and does not turn idle closing off.
    static const std::uint64_t secs = env_unsigned<std::uint64_t>("TAVRIN_API_FILE_IDLE_SECS", 0);
    return std::chrono::seconds(secs == 0 ? 600 : secs);
}

ApiFileCaps api_file_caps() {
    ApiFileCaps caps{512, 2048};
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const auto limit = static_cast<std::size_t>(files.rlim_cur);
        // Leaves most descriptors to the rest of the process: a limit of 1024 gives 256 in total
        // and 128 per owner. The lower bounds keep a tiny limit from allowing none: a limit of 4
        // gives 2 and 1.
        caps.total = std::min(caps.total, std::max<std::size_t>(limit / 4, 2));
        caps.per_owner = std::min(caps.per_owner, std::max<std::size_t>(limit / 8, 1));
    }
    return caps;
}

std::string api_file_owner(std::string_view authorization) {
    const auto token = strip_bearer_prefix(authorization);
    // Values without the Bearer form all get the same empty owner and so share one count.
    if (!token) return {};
    const Sha256Digest digest = sha256_digest(*token);
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

ApiFileHandles::ApiFileHandles(std::chrono::milliseconds idle_limit, ApiFileCaps caps)
    : idle_limit_(idle_limit), caps_(caps) {}

bool ApiFileHandles::reserve(const std::string& owner) {
    std::lock_guard guard(lock_);
    std::size_t& mine = held_[owner];
    if (mine >= caps_.per_owner || held_total_ >= caps_.total) {
        // The lookup above created an entry for a new owner; removing it keeps refused owners from
        // piling up in the map.
        if (mine == 0) held_.erase(owner);
        return false;
    }
    ++mine;
    ++held_total_;
    return true;
}

// For a place that never got a slot. Once opened() has recorded the handle, close() or take_idle()
// releases it.
void ApiFileHandles::unreserve(const std::string& owner) {
    std::lock_guard guard(lock_);
    release(owner);
}

// The caller must hold lock_. An unknown owner changes nothing, which keeps the total equal to the
// sum of the owners' counts.
void ApiFileHandles::release(const std::string& owner) {
    auto held = held_.find(owner);
    if (held == held_.end()) return;
    if (--held->second == 0) held_.erase(held);
    --held_total_;
}

void ApiFileHandles::opened(std::uint64_t fh, const std::string& owner) {
    bool start = false;
    {
        std::lock_guard guard(lock_);
        // If the handle number is still recorded, its old place is given back first; overwriting
        // the slot alone would leave that owner's count too high for good.
        if (auto old = slots_.find(fh); old != slots_.end()) release(old->second.owner);
        slots_.insert_or_assign(fh, Slot{clock().now(), 0, owner});
        // Test and set happen under one lock, so two opens at the same moment start a single
        // sweep.
        start = !sweeping_;
        sweeping_ = true;
    }
    if (start) main_runtime().spawn(sweep());
}

ApiFileHandles::Use::Use(ApiFileHandles& handles, std::uint64_t fh) : handles_(handles), fh_(fh) {
    std::lock_guard guard(handles_.lock_);
    if (auto slot = handles_.slots_.find(fh_); slot != handles_.slots_.end()) ++slot->second.busy;
}

ApiFileHandles::Use::~Use() {
    std::lock_guard guard(handles_.lock_);
    if (auto slot = handles_.slots_.find(fh_); slot != handles_.slots_.end()) {
        // opened() may have replaced the slot with a fresh one, busy 0, during this use; the test
        // keeps the count from wrapping.
        if (slot->second.busy > 0) --slot->second.busy;
        // Idle time counts from the end of a use, so a long read does not make its handle look
        // idle.
        slot->second.last_used = clock().now();
    }
}

Task<VoidResult> ApiFileHandles::close(std::uint64_t fh, std::uint32_t upload_now_code) {
    {
        std::lock_guard guard(lock_);
        if (auto slot = slots_.find(fh); slot != slots_.end()) {
            // Released before the erase, because the owner string passed by reference lives in the
            // slot.
            release(slot->second.owner);
            slots_.erase(slot);
        }
    }
    // The slot is already gone, so the sweep cannot pick the same handle during this wait. A
    // handle without a slot is passed on as well.
    co_return co_await close_file_handle(*get_file_system(), fh, upload_now_code, false);
}

std::vector<std::uint64_t> ApiFileHandles::take_idle(Clock::SteadyTime now) {
    std::lock_guard guard(lock_);
    std::vector<std::uint64_t> idle;
    for (auto slot = slots_.begin(); slot != slots_.end();) {
        // A handle in use is kept however old its last use is, and one idle for exactly the limit
        // stays until a later round.
        if (slot->second.busy == 0 && now - slot->second.last_used > idle_limit_) {
            idle.push_back(slot->first);
            release(slot->second.owner);
            slot = slots_.erase(slot);
        } else {
            ++slot;
        }
    }
    return idle;
}

// Runs while API handles are open; a later opened() starts it again.
Task<void> ApiFileHandles::sweep() {
    // A quarter of the limit, within bounds: 600 s would give 150 s and is cut to 30 s, while a
    // limit of 400 ms is raised from 100 ms to 250 ms.
    const auto interval = std::clamp<std::chrono::milliseconds>(
        idle_limit_ / 4, std::chrono::milliseconds(250), std::chrono::milliseconds(30'000));
    for (;;) {
        const bool slept = co_await clock().quiet_sleep(interval);
        if (!slept) {
            std::lock_guard guard(lock_);
            // Clearing the flag lets a later opened() start a new sweep after this one was
            // stopped.
            sweeping_ = false;
            co_return;
        }
        for (const std::uint64_t fh : take_idle(clock().now())) {
            TV_INFO(kTarget, "close api file handle {}: idle for more than {} s", fh,
                    std::chrono::duration_cast<std::chrono::seconds>(idle_limit_).count());
            auto closed = co_await close_file_handle(*get_file_system(), fh, 0, false);
            if (!closed) {
                TV_WARN(kTarget, "close api file handle {} error: {}", fh, closed.error().diagnostic());
            }
        }
        std::lock_guard guard(lock_);
        // Emptiness is tested and the flag cleared under the same lock. An opened() running
        // alongside either adds its slot first and keeps this sweep going, or finds the flag clear
        // and starts another.
        if (slots_.empty()) {
            sweeping_ = false;
            co_return;
        }
    }
}

ApiFileHandles& api_file_handles() {
    static ApiFileHandles handles(api_file_idle_limit(), api_file_caps());
    return handles;
}

}  // namespace cloudapi::grpc_server
