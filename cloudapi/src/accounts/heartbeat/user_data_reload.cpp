#include "accounts/heartbeat/user_data_reload.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "accounts/quilmar_client.hpp"
#include "accounts/restore_accounts.hpp"
#include "kit/logging/logging.hpp"
#include "kit/clock.hpp"
#include "accounts/heartbeat/log_target.hpp"

namespace cloudapi::accounts::heartbeat {

using kit::Task;
using kit::VoidResult;
using kit::clock;

namespace {

constexpr std::chrono::seconds kFirstPause{1};
constexpr std::chrono::seconds kLongestPause{2048};

}  // namespace

void UserDataReloader::request(const boost::asio::any_io_executor& executor) {
    {
        std::lock_guard lock(mutex_);
        if (running_) {
            pending_ = true;
            return;
        }
        running_ = true;
        pending_ = false;
    }
    boost::asio::co_spawn(executor, [self = shared_from_this()]() { return self->run(); },
                          [](std::exception_ptr) {});
}

Task<void> UserDataReloader::run() {
    auto self = shared_from_this();
    for (;;) {
        // An attempt that throws ends this reload as a failed one would; the
        // flag must drop all the same, or no pushed change ever reloads again.
        try {
            co_await reload_until_success();
        } catch (const std::exception& error) {
            TV_ERROR(kTarget, "reload user data failed: {}", error.what());
        } catch (...) {
            TV_ERROR(kTarget, "reload user data failed");
        }
        std::lock_guard lock(mutex_);
        if (!pending_) {
            running_ = false;
            co_return;
        }
        pending_ = false;
    }
}

Task<void> UserDataReloader::reload_until_success() {
    std::chrono::seconds pause = kFirstPause;
    for (;;) {
        auto attempt = co_await attempt_();
        if (attempt) {
            TV_INFO(kTarget, "user data updated from other device, reload data success");
            co_return;
        }
        // Failed attempts are repeated without a log line of their own: the
        // restore has logged what went wrong.
        co_await clock().sleep(pause);
        pause = std::min(pause * 2, kLongestPause);
    }
}

Task<VoidResult> reload_user_data_attempt() {
    co_return co_await login_and_restore_cloud_apis(quilmar_client(), true);
}

}  // namespace cloudapi::accounts::heartbeat
