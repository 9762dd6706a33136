#include "supervisor.hpp"

#include <csignal>
#include <memory>
#include <mutex>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>

#include "kit/globalvars.hpp"
#include "kit/logging/logging.hpp"
#include "platform/child_process.hpp"
#include "kit/text_forms.hpp"

namespace tavrin {

namespace asio = boost::asio;
using cloudapi::platform::ChildProcess;

namespace {

constexpr const char* kTarget = "tavrin";

// The serving process that runs now, shared with the Ctrl-C handler so that
// it can signal it. The pidfd inside keeps signals from reaching a reused pid.
class CurrentChild {
public:
    void set(std::shared_ptr<ChildProcess> child) {
        std::lock_guard lock(mutex_);
        child_ = std::move(child);
    }
    std::shared_ptr<ChildProcess> get() const {
        std::lock_guard lock(mutex_);
        return child_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<ChildProcess> child_;
};

cloudapi::kit::Task<void> pause_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

cloudapi::kit::Task<void> end_child_on_ctrl_c(std::shared_ptr<asio::signal_set> signals,
                                         std::shared_ptr<CurrentChild> current,
                                         std::chrono::milliseconds grace) {
    boost::system::error_code ec;
    co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) {
        co_return;
    }
    // From now on a further Ctrl-C gets the default handling and ends the
    // supervisor at once.
    signals->clear();
    TV_INFO(kTarget, "ctrl-c pressed, shutdown!");
    if (cloudapi::kit::is_stop_requested()) {
        co_return;
    }
    cloudapi::kit::request_stop();
    auto child = current->get();
    if (!child) {
        co_return;
    }
    // SIGTERM first, so that the serving process can unmount its drives and
    // save its stores; SIGKILL only when it does not end within the grace.
    (void)child->send_signal(SIGTERM);
    co_await pause_for(grace);
    if (current->get() == child) {
        (void)child->send_signal(SIGKILL);
    }
}

}  // namespace

RestartDecision decide_restart(int exit_code, int& fatal_restarts) {
    switch (exit_code) {
        case 0:
            return RestartDecision::Stop;
        case cloudapi::kit::kExitRestartNow:
            TV_INFO(kTarget, "restart with exitcode 127(Restart)");
            return RestartDecision::RestartNow;
        case cloudapi::kit::kExitDataFolderBusy:
            TV_ERROR(kTarget, "the serving process cannot use its data folder, exit!");
            return RestartDecision::GiveUp;
        case cloudapi::kit::kExitFatal:
            TV_INFO(kTarget, "restart with exitcode 126(Fatal)");
            if (fatal_restarts >= kFatalRestartLimit) {
                return RestartDecision::GiveUp;
            }
            ++fatal_restarts;
            return RestartDecision::RestartAfterPause;
        default:
            TV_ERROR(kTarget, "restart with exitcode {}",
                     cloudapi::kit::debug_optional(std::optional<std::int32_t>(exit_code)));
            return RestartDecision::RestartAfterPause;
    }
}

cloudapi::kit::Task<int> run_supervisor(SupervisorOptions options) {
    auto executor = co_await asio::this_coro::executor;
    auto current = std::make_shared<CurrentChild>();
    // A hang-up (the terminal closed) stops the service as SIGTERM does, so
    // that its drives are unmounted and its stores written.
    auto signals = std::make_shared<asio::signal_set>(executor, SIGINT, SIGTERM, SIGHUP);
    asio::co_spawn(executor, end_child_on_ctrl_c(signals, current, options.terminate_grace),
                   asio::detached);

    cloudapi::platform::SpawnOptions spawn{
        .program = options.program,
        .args = {cloudapi::kit::kServeArgument, std::to_string(cloudapi::kit::current_process_id())},
        .std_in = cloudapi::platform::StdStream::Null,
        .std_out = cloudapi::platform::StdStream::Inherit,
        // Why a serving process failed ("Error: ..." from main) must reach
        // the user, or a restart loop runs without a word.
        .std_err = cloudapi::platform::StdStream::Inherit,
    };
    int fatal_restarts = 0;
    int status = 0;
    while (!cloudapi::kit::is_stop_requested()) {
        auto spawned = cloudapi::platform::spawn_process(spawn);
        if (!spawned) {
            TV_ERROR(kTarget, "spawn child process error {}", spawned.error().display());
            if (options.observer) {
                options.observer(ChildOutcome{.started = false});
            }
            co_await pause_for(options.restart_pause);
            continue;
        }
        auto child = std::make_shared<ChildProcess>(std::move(*spawned));
        cloudapi::kit::set_child_process_id(static_cast<std::uint32_t>(child->pid()));
        current->set(child);
        TV_INFO(kTarget, "handle {}",
                cloudapi::kit::debug_optional(std::optional<std::uint32_t>(child->pid())));

        auto exited = co_await cloudapi::platform::wait_for_exit(*child);
        current->set(nullptr);
        if (!exited) {
            TV_ERROR(kTarget, "wait for child process error {}", exited.error().display());
            co_await pause_for(options.restart_pause);
            continue;
        }
        if (options.observer) {
            options.observer(ChildOutcome{.started = true, .exit_code = *exited});
        }
        auto decision = decide_restart(*exited, fatal_restarts);
        if (decision == RestartDecision::Stop) {
            break;
        }
        if (decision == RestartDecision::GiveUp) {
            status = *exited;
            break;
        }
        if (decision == RestartDecision::RestartAfterPause) {
            co_await pause_for(options.restart_pause);
        }
    }
    signals->cancel();
    co_return status;
}

}  // namespace tavrin
