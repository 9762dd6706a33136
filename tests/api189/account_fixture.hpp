// A 189 Cloud account over the fake, registered for the test's lifetime,
// with entries of its tree and files written locally for upload.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "storages/api189/cloud189_api.hpp"
#include "vfs/entry/entry.hpp"
#include "support/fake_189.hpp"
#include "transfers/queue/transfer_task.hpp"

namespace cloudapi::testing {

using cloudapi::transfers::queue::TransferTask;
using cloudapi::vfs::entry::EntryPtr;

class Cloud189Account : public ::testing::Test {
protected:
    Cloud189Account();
    ~Cloud189Account() override;

    // An entry of the account (a folder unless `file`).
    EntryPtr entry(const std::string& id, const std::string& name, bool file = false, std::uint64_t size = 0) const;
    EntryPtr root() const { return entry("-11", "189"); }
    // A file written locally into `parent`, not yet uploaded.
    EntryPtr written_file(const EntryPtr& parent, const std::string& name, const std::string& content) const;
    static std::shared_ptr<TransferTask> upload_task(const EntryPtr& entry);

    Fake189 fake_;
    std::shared_ptr<storages::api189::Cloud189API> api_;
};

// Deterministic bytes that do not repeat with a short period.
std::string pattern_bytes(std::size_t size);

}  // namespace cloudapi::testing
