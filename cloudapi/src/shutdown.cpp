#include "shutdown.hpp"

#include <cstdlib>
#include <iostream>

#include "account/account_status.hpp"
#include "account/quilmar_client.hpp"
#include "download/reaper.hpp"
#include "logging.hpp"
#include "mount_manager.hpp"
#include "transfer_queue.hpp"
#include "util/runtime.hpp"

namespace cloudapi {

namespace {

// Download threads end within moments of their stop: their transfers are
// cut, not finished.
constexpr std::chrono::seconds kDownloadStopLimit{5};

}  // namespace

Task<void> shutdown_system(int exit_code) {
    // Downloads and their read-ahead end first: they run on the shared
    // runtime and answer reads of the drives, whose runtimes the unmount
    // below destroys, and they reach the accounts of the registry.
    co_await stop_downloader_tasks(kDownloadStopLimit);
    TransferManager& queue = transfer_queue();
    queue.request_stop();
    // The scheduler writes the store at its next pass, which never comes
    // once the process ends below: write it now.
    (void)co_await spawn_blocking([&queue] { return queue.dump_upload_db(); });
    co_await logout_from_account_service(quilmar_client());
    // Unmounting waits for the kernel to drain the drives' requests.
    co_await spawn_blocking([] { unmount_all_drives(); });
    flush_logging();
    std::cout.flush();
    // Runtime threads are still running: end without running static
    // destructors underneath them. Every store is saved explicitly before.
    std::_Exit(exit_code);
    co_return;
}

}  // namespace cloudapi
