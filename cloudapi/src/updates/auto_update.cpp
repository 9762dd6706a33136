/*
 * Wakes every half second, and once two hours have passed since the last finished check asks for
 * the version list, downloads a newer version, stores its details and installs it if it is forced.
 * Two times steer the loop: last_check spaces the checks, and retry_at holds back the next try
 * after a failed download. Both live only in the coroutine, so a restart checks again at once.
 */
#include "updates/auto_update.hpp"

#include <algorithm>
#include <chrono>

#include "kit/logging/logging.hpp"
#include "updates/update_download.hpp"
#include "updates/update_install.hpp"
#include "kit/clock.hpp"
#include "updates/log_target.hpp"

namespace cloudapi::updates {

using kit::Clock;
using kit::Task;
using kit::clock;

namespace {

using namespace std::chrono_literals;

constexpr auto kTick = 500ms;
constexpr std::chrono::seconds kCheckInterval{7200};
// Failed downloads without progress wait 1, 2, 4 and so on up to 4096 seconds, then 7200, where
// std::min caps the doubled value.
constexpr std::chrono::seconds kFirstRetry{1};

}  // namespace

Task<void> auto_update_loop(UpdateClient& client) {
    // Starting at the clock's epoch makes the first tick count as overdue.
    Clock::SystemTime last_check{};
    // After a failed download the next try waits, doubling up to the check
    // interval: a broken package is not fetched twice a second for ever.
    std::chrono::seconds retry_pause{0};
    Clock::SystemTime retry_at{};
    for (;;) {
        co_await clock().sleep(kTick);
        const auto now = clock().system_now();
        // When the clock was set back, this counts as no time passed, so the next check waits
        // until the clock is two hours past last_check.
        const auto elapsed = now > last_check ? now - last_check : Clock::SystemTime::duration::zero();
        if (elapsed < kCheckInterval) continue;
        if (now < retry_at) continue;
        auto list = co_await client.check_update_version();
        if (!list) {
            // A failed list request uses up the whole interval, unlike a failed download.
            last_check = clock().system_now();
            continue;
        }
        auto newer = find_newer_version(*list, client.client_version());
        if (!newer) {
            TV_ERROR(kTarget, "update check error: {}", newer.error().display());
            last_check = clock().system_now();
            continue;
        }
        if (*newer) {
            const auto& version = (*newer)->item.version;
            const auto written_before = client.bytes_written();
            auto downloaded = co_await download_update(client, version);
            if (!downloaded) {
                TV_ERROR(kTarget, "error download update files {} of version {}", downloaded.error().diagnostic(),
                         version);
                // A download that got on (a large file over several
                // exchanges) goes on at once; one that did not backs off.
                if (client.bytes_written() != written_before) retry_pause = std::chrono::seconds{0};
                retry_pause = retry_pause.count() == 0 ? kFirstRetry : std::min(retry_pause * 2, kCheckInterval);
                // last_check stays as it was, so only retry_at delays the next round, which begins
                // with a fresh version list.
                retry_at = clock().system_now() + retry_pause;
                continue;
            }
            retry_pause = std::chrono::seconds{0};
            TV_INFO(kTarget, "new version {} downloaded, total {} files", version, *downloaded);
            auto details = co_await client.get_update_info(version);
            // Missing details leave the stored update unchanged and do not stop a forced
            // installation.
            if (details) client.set_latest_update(std::move(*details));
            if ((*newer)->force) {
                auto installed = co_await run_system_update(client, false);
                if (installed) {
                    TV_INFO(kTarget, "version {} installed", version);
                } else {
                    TV_ERROR(kTarget, "error install update {} {}", installed.error().diagnostic(), version);
                }
            }
        }
        last_check = clock().system_now();
    }
}

Task<void> run_auto_update() {
    auto& client = update_client();
    if (!client.configured()) co_return;
    co_await auto_update_loop(client);
}

}  // namespace cloudapi::updates
