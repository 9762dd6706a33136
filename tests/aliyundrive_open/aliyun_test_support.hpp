// Shared pieces of the Aliyun Drive tests: the fake platform with a
// signed-in account, tasks run while a manual clock moves whenever
// somebody sleeps on it, and entries of the account.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "storages/aliyundrive_open/aliyundrive_api.hpp"
#include "support/advancing_run.hpp"
#include "support/fake_aliyundrive.hpp"
#include "transfers/queue/transfer_task.hpp"
#include "kit/clock.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::testing {

using cloudapi::kit::ManualClock;
using cloudapi::kit::ScopedClock;
using cloudapi::kit::Task;
using cloudapi::transfers::queue::TransferTask;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;

// Deterministic content of `size` bytes without a short period.
std::string pattern_content(std::size_t size, std::uint64_t seed = 0x9E3779B97F4A7C15ULL);

class AliyunTest : public ::testing::Test {
protected:
    // Runs the task on the runtime under the manual clock (see run_advancing).
    template <class T>
    T run(Task<T> task) {
        return run_advancing(clock_, std::move(task));
    }

    // An account made from tokens the platform takes ("at-0", "rt-0"),
    // set up on the fake.
    std::shared_ptr<storages::aliyundrive_open::AliyunDriveOpenAPI> signed_in(std::int64_t expires_in = 7200) {
        fake_.accept_access_token("at-0");
        auto storage = storages::aliyundrive_open::AliyunDriveOpenAPI::from_tokens("at-0", "rt-0", expires_in, fake_.endpoints());
        auto ready = run(storage->init());
        EXPECT_TRUE(ready) << ready.error().display();
        fake_.server().clear_requests();
        return storage;
    }

    static EntryPtr folder(const vfs::provider::CloudProvider& storage, const std::string& id, const std::string& name) {
        return std::make_shared<Entry>(Entry::make(EntryAttr::make(id, name, FileType::Directory), storage));
    }
    static EntryPtr file(const vfs::provider::CloudProvider& storage, const std::string& id, const std::string& name) {
        return std::make_shared<Entry>(Entry::make(EntryAttr::make(id, name, FileType::RegularFile), storage));
    }

    // A file written locally into `parent` (its content in a temporary
    // file, as after a write through a drive), not yet uploaded.
    static EntryPtr written_file(const vfs::provider::CloudProvider& storage, const EntryPtr& parent, const std::string& name,
                                 const std::string& content);
    // A transfer task uploading the entry.
    static std::shared_ptr<TransferTask> upload_task(const EntryPtr& entry);

    ManualClock clock_;
    ScopedClock scoped_{clock_};
    FakeAliyunDrive fake_;
};

}  // namespace cloudapi::testing
