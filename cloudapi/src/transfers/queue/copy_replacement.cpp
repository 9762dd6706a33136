/*
 * Keeps one process-wide decider for occupied copy destinations and asks it on demand, with false
 * as the answer while none is set.
 */
#include "transfers/queue/copy_replacement.hpp"

#include <mutex>

namespace cloudapi::transfers::queue {

using kit::Task;
using vfs::entry::EntryPtr;

namespace {

struct Slot {
    std::mutex mutex;
    CopyReplacer replacer;
};

Slot& slot() {
    static Slot instance;
    return instance;
}

}  // namespace

void set_copy_replacer(CopyReplacer replacer) {
    std::lock_guard lock(slot().mutex);
    slot().replacer = std::move(replacer);
}

Task<bool> replace_copy_target(TaskOwner owner, EntryPtr existing) {
    CopyReplacer replacer;
    {
        // The lock covers just the copying of the function: the decider may suspend, and the mutex
        // must not be held across that.
        std::lock_guard lock(slot().mutex);
        replacer = slot().replacer;
    }
    if (!replacer) co_return false;
    co_return co_await replacer(std::move(owner), std::move(existing));
}

}  // namespace cloudapi::transfers::queue
