// Shared pieces of the 123pan storage tests: an account over the fake
// platform, registered for the test's lifetime, its folders, files written
// locally for upload, and a runner that moves a manual clock whenever a
// task sleeps on it.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "storages/api123/cloud123_api.hpp"
#include "vfs/entry/entry.hpp"
#include "support/fake_123pan.hpp"
#include "transfers/queue/transfer_task.hpp"
#include "kit/clock.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::testing {

// An account of the fake, registered under its key while it lives.
class Registered123 {
public:
    explicit Registered123(Fake123pan& pan, std::string user = std::to_string(Fake123pan::kUid));
    ~Registered123();
    Registered123(const Registered123&) = delete;
    Registered123& operator=(const Registered123&) = delete;

    api::Cloud123API& api() const { return *api_; }
    std::shared_ptr<api::Cloud123API> shared() const { return api_; }
    EntryPtr folder(const std::string& id, const std::string& name) const;
    // A file written locally into `parent`, not yet uploaded.
    EntryPtr written_file(const EntryPtr& parent, const std::string& name, const std::string& content) const;

private:
    std::shared_ptr<api::Cloud123API> api_;
};

// A transfer task uploading the entry.
std::shared_ptr<TransferTask> upload_task_of(const EntryPtr& entry);

// Content of `size` bytes that does not repeat with a short period.
std::string varied_content(std::size_t size, unsigned seed = 1);

// Runs `task` on the runtime; while it runs, a manual clock moves 100 ms
// forward whenever somebody sleeps on it.
template <class T>
T run_advancing(ManualClock& clock, Task<T> task) {
    auto future = boost::asio::co_spawn(main_runtime().executor(), std::move(task), boost::asio::use_future);
    while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        if (clock.sleepers() > 0) clock.advance(std::chrono::milliseconds(100));
    }
    return future.get();
}

}  // namespace cloudapi::testing
