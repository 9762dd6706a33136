/*
 * Brings a signed-in storage into the registry, either by swapping it into the record of a known
 * account or by inserting a new record and creating its folder. Both ways start a refresh task on
 * the main runtime, whose handle sits in the record so that a later swap can abort it. Saving
 * comes last.
 */
#include "accounts/account_registration.hpp"

#include <utility>

#include "vfs/fs_ops.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::accounts {

using kit::Task;
using kit::TaskHandle;
using kit::VoidResult;
using kit::fail;
using kit::main_runtime;
using kit::spawn;
using kit::spawn_task;
using vfs::create_dir_with_api;
using vfs::provider::RegisteredStorage;
using vfs::provider::cloud_api_registry;
using vfs::provider::save_cloudapi_data;

namespace {

Task<void> refresh_once(vfs::provider::SharedProvider storage) {
    (void)co_await storage->periodic_refresh(true);
}

Task<void> save_dropping_result(bool upload) {
    (void)co_await save_cloudapi_data(upload);
}

}  // namespace

TaskHandle<void> start_account_task(vfs::provider::SharedProvider storage) {
    return spawn_task(main_runtime(), refresh_once(std::move(storage)));
}

void restart_account_task(const RegisteredStorage& record, vfs::provider::SharedProvider storage) {
    // The old task goes first, since its handle is about to be overwritten.
    record.task->get().abort();
    record.task->set(start_account_task(std::move(storage)));
}

Task<VoidResult> add_cloud_api(vfs::provider::SharedProvider storage, std::string dir_name, bool save) {
    const bool upload = !storage->skip_account_sync();
    auto& registry = cloud_api_registry();
    const bool replaced = registry.update(
        storage->api_name(), storage->api_user(), [&](RegisteredStorage& record) {
            // Must come before the next assignment, which drops the record's old storage and the
            // download settings with it.
            storage->set_downloader_config(record.storage->downloader_config());
            record.storage = storage;
            restart_account_task(record, storage);
        });
    if (!replaced) {
        registry.insert(storage, dir_name);
        // The record is looked up again after the insert to reach its task cell.
        if (const auto record = registry.find(storage->api_name(), storage->api_user())) {
            record->task->set(start_account_task(storage));
        }
        auto folder = co_await create_dir_with_api(dir_name, storage);
        if (!folder) co_return fail(folder.error());
    }
    if (save) co_return co_await save_cloudapi_data(upload);
    co_return VoidResult{};
}

void save_cloudapi_data_in_background(bool upload) {
    spawn(save_dropping_result(upload));
}

}  // namespace cloudapi::accounts
