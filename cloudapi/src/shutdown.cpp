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

Task<void> shutdown_system(int exit_code) {
    stop_downloader_tasks();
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
