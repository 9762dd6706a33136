// The offline-download and shared-link handlers against a storage that has
// offline tasks: what each record becomes in the reply (the task states in
// the client's numbering, a missing file id, the quota figures in their
// order), what reaches the storage, and an unknown account answered without
// any storage being asked.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "grpc_server/handlers/offline_link_handlers.hpp"
#include "tavrin.pb.h"
#include "vfs/vfs_fixture.hpp"

namespace cloudapi::testing {

using cloudapi::kit::Result;
using cloudapi::kit::Task;
using cloudapi::kit::VoidResult;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::fs::create_dir_with_api;
using cloudapi::vfs::fs::remove_api_entry;

namespace {

using cloudapi::grpc_server::CallRequest;
using cloudapi::grpc_server::CallResult;
using cloudapi::grpc_server::Service;
using cloudapi::grpc_server::StatusCode;
using cloudapi::grpc_server::UnaryHandler;
using cloudapi::grpc_server::handlers::register_offline_link_handlers;

// What the storage was asked.
struct OfflineCalls {
    // Disengaged until the storage is asked, so a test can tell a call with an empty list from no
    // call at all.
    std::optional<std::vector<std::string>> removed;
    bool delete_files = false;
    std::optional<std::uint32_t> page;
    std::optional<std::string> listed_folder;
    std::optional<std::vector<std::string>> added_urls;
    std::optional<std::pair<std::string, std::string>> shared_link;
};

// Apart from the state and the file id, the fields follow from the hash or are fixed: "w" gives
// name-w and magnet:?xt=w, which expect_tasks rebuilds the same way. Change a constant here and
// the expected figure there has to follow.
vfs::provider::OfflineFile task(std::string hash, vfs::provider::OfflineFileStatus status,
                      std::optional<std::string> file_id) {
    vfs::provider::OfflineFile file;
    file.info_hash = std::move(hash);
    file.folder_id = "folder-1";
    file.name = "name-" + file.info_hash;
    file.url = "magnet:?xt=" + file.info_hash;
    file.file_id = std::move(file_id);
    file.add_time = 1700000000;
    file.size = 4096;
    file.percent_done = 62.5;
    file.status = status;
    return file;
}

// A cloud account that performs nothing: the offline and shared-link calls note their arguments,
// then succeed or answer fixed records. The notes live in an OfflineCalls shared with the test,
// which reads them after the handler has run.
class OfflineStorage final : public vfs::provider::CloudProvider {
public:
    explicit OfflineStorage(std::shared_ptr<OfflineCalls> calls) : calls_(std::move(calls)) {}

    std::string debug_text() const override { return "OfflineStorage"; }
    // A clone writes into the same OfflineCalls, so the test sees a request whichever copy the
    // code under test asks.
    std::unique_ptr<CloudProvider> clone_box() const override {
        return std::make_unique<OfflineStorage>(calls_);
    }
    // This name and the user olive are what a request's cloud name and account id have to match
    // for the storage to be found.
    std::string api_name() const override { return "OfflineCloud"; }
    std::string api_user() const override { return "olive"; }
    std::string user_name() const override { return "olive"; }
    std::string root_id() const override { return "root"; }
    std::uint8_t storage_kind() const override { return 1; }
    std::uint8_t hash_kind() const override { return 0; }
    bool is_cloud_account() const override { return true; }

    Task<VoidResult> delete_entry(const Entry&, bool) override { co_return VoidResult{}; }
    Task<VoidResult> delete_by_id(std::string, bool) override { co_return VoidResult{}; }
    Task<Result<vfs::provider::EntryList>> get_subfiles(const Entry&) override { co_return vfs::provider::EntryList{}; }

    Task<VoidResult> add_offline_files(const Entry&, std::vector<std::string> urls) override {
        calls_->added_urls = std::move(urls);
        co_return VoidResult{};
    }
    Task<VoidResult> remove_offline_files(std::vector<std::string> hashes, bool delete_files) override {
        calls_->removed = std::move(hashes);
        calls_->delete_files = delete_files;
        co_return VoidResult{};
    }
    Task<Result<vfs::provider::OfflineFileList>> get_offline_files(std::uint32_t page) override {
        calls_->page = page;
        vfs::provider::OfflineFileList list;
        list.files = tasks();
        // The asked page comes back in the reply, and the other figures all differ from each
        // other, so a handler that mixes up two fields fails the test.
        list.page = static_cast<std::int32_t>(page);
        list.page_count = 3;
        list.page_file_count = 5;
        list.total_count = 13;
        list.quota_count = 100;
        list.quota_surplus = 97;
        co_return list;
    }
    Task<Result<vfs::provider::OfflineFileList>> get_offline_files_by_path(const Entry& folder, bool) override {
        // Taken from the entry, not from the request text, so it shows that the handler found the
        // mounted folder for the path it was given.
        calls_->listed_folder = folder.get_path();
        vfs::provider::OfflineFileList list;
        list.files = tasks();
        list.quota_count = 50;
        list.quota_surplus = 48;
        co_return list;
    }
    Task<VoidResult> add_shared_link(const Entry& folder, std::string url,
                                     std::string password) override {
        // Folder path and link share the first half, joined by a space; the password is the second
        // half.
        calls_->shared_link = std::pair(folder.get_path() + " " + url, password);
        co_return VoidResult{};
    }

    // One task in each state, in the storage's order of states.
    static std::vector<vfs::provider::OfflineFile> tasks() {
        // Only w lacks a file id, which covers the missing value; expect_tasks relies on this
        // order.
        return {task("f", vfs::provider::OfflineFileStatus::Failed, "file-f"),
                task("w", vfs::provider::OfflineFileStatus::Waiting, std::nullopt),
                task("d", vfs::provider::OfflineFileStatus::Downloading, "file-d"),
                task("s", vfs::provider::OfflineFileStatus::Finished, "file-s"),
                task("u", vfs::provider::OfflineFileStatus::Unknown, "file-u")};
    }

private:
    std::shared_ptr<OfflineCalls> calls_;
};

// Mounts the recording storage at /offline for each test and calls the handlers directly through
// the service's table, with no server or wire format in between.
class OfflineLinkHandlers : public VfsTest {
protected:
    void SetUp() override {
        VfsTest::SetUp();
        register_offline_link_handlers(service);
        calls = std::make_shared<OfflineCalls>();
        storage = std::make_shared<OfflineStorage>(calls);
        // An optional, because the registration needs the storage made just above and has to end
        // at a chosen point in TearDown, after the unmounting and before the base fixture is taken
        // down.
        registration.emplace(storage, "/offline");
        auto mounted = run(create_dir_with_api(*fs, "/offline", storage));
        ASSERT_TRUE(mounted) << mounted.error().display();
    }

    void TearDown() override {
        run(remove_api_entry(*fs, "/", "offline"));
        registration.reset();
        VfsTest::TearDown();
    }

    // Finds the handler by its method name, wraps a copy of the request as the handler's message
    // and runs the task to its end. Taking the request by value lets a test alter and send the
    // same object again, as the removal test does.
    template <class Request>
    CallResult call(const char* method, Request request) {
        const UnaryHandler* handler = service.unary(method);
        EXPECT_NE(handler, nullptr) << method;
        return run((*handler)(CallRequest{{}, std::make_unique<Request>(std::move(request))}));
    }

    Service service;
    std::shared_ptr<OfflineCalls> calls;
    std::shared_ptr<OfflineStorage> storage;
    std::optional<ScopedRegistration> registration;
};

// States in the client's numbering: waiting 0, downloading 1, finished 2,
// failed 3, unknown 4.
void expect_tasks(const google::protobuf::RepeatedPtrField<tavrin::OfflineFileInfo>& files) {
    // Same order as OfflineStorage::tasks(). The first task is failed, state 3 for the client, so
    // a handler that numbered the states by their place in the list would be caught at once.
    const std::vector<std::pair<std::string, tavrin::OfflineTaskState>> expected = {
        {"f", tavrin::Failed}, {"w", tavrin::Waiting}, {"d", tavrin::Downloading},
        {"s", tavrin::Finished}, {"u", tavrin::Unknown}};
    // Ends this helper on a wrong count, which keeps the loop and the two indexed checks after it
    // within bounds.
    ASSERT_EQ(files.size(), static_cast<int>(expected.size()));
    for (int i = 0; i < files.size(); ++i) {
        EXPECT_EQ(files[i].info_hash(), expected[i].first);
        EXPECT_EQ(files[i].status(), expected[i].second) << expected[i].first;
        EXPECT_EQ(files[i].name(), "name-" + expected[i].first);
        EXPECT_EQ(files[i].url(), "magnet:?xt=" + expected[i].first);
        EXPECT_EQ(files[i].folder_id(), "folder-1");
        EXPECT_EQ(files[i].add_time(), 1700000000u);
        EXPECT_EQ(files[i].size(), 4096u);
        // 62.5 has an exact binary form, so it can be compared for equality.
        EXPECT_EQ(files[i].percent_done(), 62.5);
    }
    EXPECT_EQ(files[0].file_id(), "file-f");
    EXPECT_EQ(files[1].file_id(), "") << "a task without a downloaded file";
}

TEST_F(OfflineLinkHandlers, AccountTasksBecomeRepliesWithTheirStatesAndFigures) {
    tavrin::OfflineFileListAllRequest request;
    request.set_cloud_name("OfflineCloud");
    request.set_cloud_account_id("olive");
    request.set_page(2);
    auto listed = call("ListAllOfflineFiles", request);
    ASSERT_TRUE(listed) << listed.error().message;
    // The handler answers a base message pointer; the cast holds only as long as this method
    // replies with OfflineFileListAllResult.
    const auto& reply = static_cast<const tavrin::OfflineFileListAllResult&>(*listed->message);
    EXPECT_EQ(calls->page, 2u);
    EXPECT_EQ(reply.page(), 2u);
    EXPECT_EQ(reply.page_count(), 3u);
    EXPECT_EQ(reply.page_file_count(), 5u);
    EXPECT_EQ(reply.total_count(), 13u);
    // What is left of the quota comes first, the whole quota second.
    EXPECT_EQ(reply.quota().surplus(), 97u);
    EXPECT_EQ(reply.quota().count(), 100u);
    expect_tasks(reply.offline_files());

    tavrin::FileRequest by_path;
    by_path.set_path("/offline");
    auto folder_tasks = call("ListOfflineFilesByPath", by_path);
    ASSERT_TRUE(folder_tasks) << folder_tasks.error().message;
    EXPECT_EQ(calls->listed_folder, "/offline");
    const auto& folder_reply =
        static_cast<const tavrin::OfflineFileListResult&>(*folder_tasks->message);
    EXPECT_EQ(folder_reply.quota().surplus(), 48u);
    EXPECT_EQ(folder_reply.quota().count(), 50u);
    expect_tasks(folder_reply.offline_files());
}

TEST_F(OfflineLinkHandlers, RequestsReachTheStorageAsSent) {
    tavrin::RemoveOfflineFilesRequest remove;
    remove.set_cloud_name("OfflineCloud");
    remove.set_cloud_account_id("olive");
    remove.set_delete_files(true);
    // b comes before a, so a handler that sorted the hashes would fail the comparison.
    remove.add_info_hashes("b");
    remove.add_info_hashes("a");
    ASSERT_TRUE(call("RemoveOfflineFiles", remove));
    EXPECT_EQ(calls->removed, (std::vector<std::string>{"b", "a"}));
    EXPECT_TRUE(calls->delete_files);

    // An empty list still goes to the storage.
    remove.clear_info_hashes();
    remove.set_delete_files(false);
    ASSERT_TRUE(call("RemoveOfflineFiles", remove));
    // An engaged, empty vector: the second call replaced the noted b and a. Had the handler
    // returned early on an empty list, those two would still stand here.
    EXPECT_EQ(calls->removed, std::vector<std::string>{});
    EXPECT_FALSE(calls->delete_files);

    tavrin::AddOfflineFileRequest add;
    // Two links parted by a newline travel as one string; the storage receives a vector of a
    // single element, so the handler does no splitting.
    add.set_urls("magnet:?xt=1\nhttps://host/f.iso");
    add.set_to_folder("/offline");
    ASSERT_TRUE(call("AddOfflineFiles", add));
    EXPECT_EQ(calls->added_urls, std::vector<std::string>{"magnet:?xt=1\nhttps://host/f.iso"});

    tavrin::AddSharedLinkRequest link;
    link.set_shared_link_url("https://share.example/s/1");
    link.set_shared_password("c0de");
    link.set_to_folder("/offline");
    ASSERT_TRUE(call("AddSharedLink", link));
    EXPECT_EQ(calls->shared_link, std::pair(std::string("/offline https://share.example/s/1"),
                                            std::string("c0de")));
}

TEST_F(OfflineLinkHandlers, AnUnknownAccountIsNotFoundWithoutAStorageCall) {
    tavrin::RemoveOfflineFilesRequest remove;
    remove.set_cloud_name("OfflineCloud");
    // Right cloud, wrong account; the listing further down has it the other way round. Both halves
    // have to match, and the message names the account in either case, even when the cloud is the
    // unknown part.
    remove.set_cloud_account_id("oscar");
    auto removed = call("RemoveOfflineFiles", remove);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().code, StatusCode::NotFound);
    EXPECT_EQ(removed.error().message, "cloud account oscar not found");

    tavrin::OfflineFileListAllRequest list;
    list.set_cloud_name("WebDAV");
    list.set_cloud_account_id("olive");
    auto listed = call("ListAllOfflineFiles", list);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message, "cloud account olive not found");
    // Each test starts with fresh notes, so empty ones prove that neither refused request got as
    // far as the storage.
    EXPECT_FALSE(calls->removed);
    EXPECT_FALSE(calls->page);
}

}  // namespace
}  // namespace cloudapi::testing
