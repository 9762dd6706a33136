/*
 * Keeps one process-wide pointer to the installed queue; the release store pairs with the acquire
 * load, so a thread that sees the pointer also sees everything written before the queue was
 * installed.
 */
#include "vfs/upload_queue.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace cloudapi::vfs {

namespace {

std::atomic<UploadQueue*>& installed_queue() {
    static std::atomic<UploadQueue*> queue{nullptr};
    return queue;
}

}  // namespace

UploadQueue& upload_queue() {
    UploadQueue* queue = installed_queue().load(std::memory_order_acquire);
    if (!queue) {
        std::fputs("the upload queue was used before it was installed\n", stderr);
        std::abort();
    }
    return *queue;
}

void set_upload_queue(UploadQueue& queue) { installed_queue().store(&queue, std::memory_order_release); }

}  // namespace cloudapi::vfs
