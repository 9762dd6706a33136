#include "grpc_server/api_file_handles.hpp"

#include <algorithm>

#include "kit/env_tunables.hpp"
#include "vfs/fs/file_handles.hpp"
#include "kit/logging/logging.hpp"
#include "kit/runtime.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::grpc_server {

namespace {

constexpr const char* kTarget = "cloudapi::grpc_server";

}  // namespace

std::chrono::seconds api_file_idle_limit() {
    static const std::uint64_t secs = env_unsigned<std::uint64_t>("TAVRIN_API_FILE_IDLE_SECS", 0);
    return std::chrono::seconds(secs == 0 ? 600 : secs);
}

ApiFileHandles::ApiFileHandles(std::chrono::milliseconds idle_limit) : idle_limit_(idle_limit) {}

void ApiFileHandles::opened(std::uint64_t fh) {
    bool start = false;
    {
        std::lock_guard guard(lock_);
        slots_.insert_or_assign(fh, Slot{clock().now(), 0});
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
        if (slot->second.busy > 0) --slot->second.busy;
        slot->second.last_used = clock().now();
    }
}

Task<VoidResult> ApiFileHandles::close(std::uint64_t fh, std::uint32_t upload_now_code) {
    {
        std::lock_guard guard(lock_);
        slots_.erase(fh);
    }
    co_return co_await close_file_handle(*get_file_system(), fh, upload_now_code, false);
}

std::vector<std::uint64_t> ApiFileHandles::take_idle(Clock::SteadyTime now) {
    std::lock_guard guard(lock_);
    std::vector<std::uint64_t> idle;
    for (auto slot = slots_.begin(); slot != slots_.end();) {
        if (slot->second.busy == 0 && now - slot->second.last_used > idle_limit_) {
            idle.push_back(slot->first);
            slot = slots_.erase(slot);
        } else {
            ++slot;
        }
    }
    return idle;
}

// Runs while API handles are open; a later opened() starts it again.
Task<void> ApiFileHandles::sweep() {
    const auto interval = std::clamp<std::chrono::milliseconds>(
        idle_limit_ / 4, std::chrono::milliseconds(250), std::chrono::milliseconds(30'000));
    for (;;) {
        const bool slept = co_await clock().quiet_sleep(interval);
        if (!slept) {
            std::lock_guard guard(lock_);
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
        if (slots_.empty()) {
            sweeping_ = false;
            co_return;
        }
    }
}

ApiFileHandles& api_file_handles() {
    static ApiFileHandles handles(api_file_idle_limit());
    return handles;
}

}  // namespace cloudapi::grpc_server
