/*
 * Keeps a process-wide pointer to the installed storages without owning them. The release store on
 * installing pairs with the acquire load on use, so a thread that sees the pointer also sees the
 * object as it was when installed.
 */
#include "vfs/provider/built_in_storages.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace cloudapi::vfs::provider {

namespace {

std::atomic<BuiltInStorages*>& installed_storages() {
    static std::atomic<BuiltInStorages*> storages{nullptr};
    return storages;
}

}  // namespace

BuiltInStorages& built_in_storages() {
    BuiltInStorages* storages = installed_storages().load(std::memory_order_acquire);
    if (!storages) {
        std::fputs("the built-in storages were used before they were installed\n", stderr);
        std::abort();
    }
    return *storages;
}

void set_built_in_storages(BuiltInStorages& storages) {
    installed_storages().store(&storages, std::memory_order_release);
}

}  // namespace cloudapi::vfs::provider
