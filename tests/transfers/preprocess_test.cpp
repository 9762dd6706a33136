// The preprocessing step of a queued upload, run by the file system's own
// hand-off against a storage whose rapid-upload answer is scripted: each
// answer leads the task to the status the transfer stage acts on. A storage
// without rapid upload (WebDAV, for one) must leave the content to the
// transfer stage, or none of its uploads would ever be sent.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vfs/provider/api.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "vfs/entry/entry.hpp"
#include "transfers/queue/file_system_upload_hand_off.hpp"
#include "transfers/queue/transfer_task.hpp"
#include "kit/runtime.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::RapidUploadFailure;
using cloudapi::kit::Result;
using cloudapi::kit::Task;
using cloudapi::kit::VoidResult;
using cloudapi::kit::block_on;
using cloudapi::transfers::queue::TaskKind;
using cloudapi::transfers::queue::TaskStatus;
using cloudapi::transfers::queue::TransferTask;
using cloudapi::transfers::queue::UploadTask;
using cloudapi::transfers::queue::task_status_name;
using cloudapi::vfs::get_file_system;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::fs::ProcessInfo;
using cloudapi::transfers::queue::run_preprocess_job;
using cloudapi::vfs::provider::cloud_api_registry;

namespace {

// A cloud storage that answers rapid uploads as scripted; without a script it
// keeps the interface's default answer.
class RapidScriptStorage final : public vfs::provider::CloudProvider {
public:
    explicit RapidScriptStorage(std::optional<VoidResult> answer) : answer_(std::move(answer)) {}

    std::string debug_text() const override { return "RapidScriptStorage"; }
    std::unique_ptr<CloudProvider> clone_box() const override {
        return std::make_unique<RapidScriptStorage>(*this);
    }
    std::string api_name() const override { return "RapidScriptCloud"; }
    std::string api_user() const override { return "scripted"; }
    std::string user_name() const override { return "scripted"; }
    std::string root_id() const override { return "0"; }
    std::uint8_t storage_kind() const override { return 1; }
    std::uint8_t hash_kind() const override { return 3; }
    Task<VoidResult> delete_entry(const Entry&, bool) override { co_return VoidResult{}; }
    Task<VoidResult> delete_by_id(std::string, bool) override { co_return VoidResult{}; }
    Task<Result<vfs::provider::EntryList>> get_subfiles(const Entry&) override { co_return vfs::provider::EntryList{}; }

    Task<VoidResult> rapid_upload(EntryPtr entry, bool plain, TransferTask& task) override {
        if (!answer_) co_return co_await CloudProvider::rapid_upload(entry, plain, task);
        co_return *answer_;
    }

private:
    std::optional<VoidResult> answer_;
};

struct RapidCase {
    const char* name;
    // None: the storage has no rapid upload of its own.
    std::optional<VoidResult> answer;
    TaskStatus expected;
};

std::vector<RapidCase> rapid_cases() {
    using Case = RapidUploadFailure::Case;
    const CoreError io(ErrorKind::GeneralFailure, "link lost");
    return {
        {"storage without rapid upload", std::nullopt, TaskStatus::Inqueue},
        {"content unknown to the cloud",
         std::unexpected(CoreError::rapid_upload(Case::CantRapidUpload, "not there")),
         TaskStatus::Inqueue},
        {"content known to the cloud", VoidResult{}, TaskStatus::Finish},
        {"name taken", std::unexpected(CoreError::rapid_upload(Case::FileNameExists, "name taken")),
         TaskStatus::fatal_error("name taken")},
        {"server failure", std::unexpected(CoreError::rapid_upload(Case::Server, "down")),
         TaskStatus::fatal_error("Server error down")},
        {"hash refused by the storage",
         std::unexpected(CoreError::rapid_upload(Case::NotSupported, "no sha1")),
         TaskStatus::fatal_error("Not supported error no sha1")},
        {"other failure", std::unexpected(io), TaskStatus::fatal_error(io.display())},
    };
}

TEST(UploadPreprocess, TheRapidUploadAnswerDecidesTheNextStatus) {
    for (const RapidCase& c : rapid_cases()) {
        SCOPED_TRACE(c.name);
        // Entries find their storage in the registry by its names.
        const auto storage = std::make_shared<RapidScriptStorage>(c.answer);
        cloud_api_registry().insert(storage, "/cloud");
        const auto folder = std::make_shared<Entry>(
            Entry::make(EntryAttr::make("0", "cloud", FileType::Directory), *storage));
        const auto entry = std::make_shared<Entry>(
            Entry::make(EntryAttr::make("f1", "a.txt", FileType::RegularFile), *storage));
        entry->set_parent(*folder);
        entry->set_size(5);
        UploadTask record;
        record.parent_path = "/cloud";
        record.name = "a.txt";
        record.size = 5;
        const auto task = std::make_shared<TransferTask>(ProcessInfo{}, TaskKind::Upload, record,
                                                         entry, TaskStatus::WaitingforPreprocessing, 0);

        block_on(run_preprocess_job(*get_file_system(), task));

        EXPECT_EQ(task->get_task_status(), c.expected)
            << task_status_name(task->get_task_status().kind) << " "
            << task->get_task_status().message;
        // A failed attempt is retried from preprocessing.
        EXPECT_EQ(task->get_retry_status(), TaskStatus::WaitingforPreprocessing);
        cloud_api_registry().remove(storage->api_name(), storage->api_user());
    }
}

}  // namespace
}  // namespace cloudapi
