// Shared pieces of the 123pan storage tests: an account over the fake
// platform, registered for the test's lifetime, its folders, files written
// locally for upload (and the runner of support/advancing_run.hpp).
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "storages/api123/cloud123_api.hpp"
#include "vfs/entry/entry.hpp"
#include "support/advancing_run.hpp"
#include "support/fake_123pan.hpp"
#include "transfers/queue/transfer_task.hpp"
#include "kit/clock.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::testing {

using cloudapi::transfers::queue::TransferTask;
using cloudapi::vfs::entry::EntryPtr;

// An account of the fake, registered under its key while it lives.
class Registered123 {
public:
    explicit Registered123(Fake123pan& pan, std::string user = std::to_string(Fake123pan::kUid));
    ~Registered123();
    Registered123(const Registered123&) = delete;
    Registered123& operator=(const Registered123&) = delete;

    storages::api123::Cloud123API& api() const { return *api_; }
    std::shared_ptr<storages::api123::Cloud123API> shared() const { return api_; }
    EntryPtr folder(const std::string& id, const std::string& name) const;
    // A file written locally into `parent`, not yet uploaded.
    EntryPtr written_file(const EntryPtr& parent, const std::string& name, const std::string& content) const;

private:
    std::shared_ptr<storages::api123::Cloud123API> api_;
};

// A transfer task uploading the entry.
std::shared_ptr<TransferTask> upload_task_of(const EntryPtr& entry);

// Content of `size` bytes that does not repeat with a short period.
std::string varied_content(std::size_t size, unsigned seed = 1);

}  // namespace cloudapi::testing
