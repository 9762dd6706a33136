// The handlers that pass on what an account's storage answers, against a
// storage that has cloud events, memberships and detail properties: the
// counts of applied events, the manual flag and the storage handed to the
// listener, membership records with and without an end, detail properties
// with the item's path on its account, and the answers kept per path.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "grpc_server/handlers/cloud_event_handlers.hpp"
#include "grpc_server/handlers/property_handlers.hpp"
#include "grpc_server/timestamp.hpp"
#include "tavrin.pb.h"
#include "vfs/vfs_fixture.hpp"

namespace cloudapi::testing {

using cloudapi::kit::Result;
using cloudapi::kit::Task;
using cloudapi::kit::VoidResult;
using cloudapi::kit::filetime_from_unix_seconds;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::fs::create_dir_with_api;
using cloudapi::vfs::fs::remove_api_entry;

namespace {

using cloudapi::grpc_server::CallRequest;
using cloudapi::grpc_server::Service;
using cloudapi::grpc_server::UnaryHandler;
using cloudapi::grpc_server::handlers::register_cloud_event_handlers;
using cloudapi::grpc_server::handlers::register_property_handlers;

// Calls registered gRPC handlers directly, against a fake storage mounted at "/events" in the
// fixture's file system, and compares the protobuf replies with what the storage answered. This
// record is shared between the test and the storage: a test sets `applied` before a call, and the
// storage notes the calls it receives. The fetch counters show whether a later reply came from a
// kept answer or from the storage again. While a listener is started, the record also holds the
// storage that holds the record, and stopping the listener breaks that cycle.
struct AccountCalls {
    std::vector<bool> loads;
    std::shared_ptr<vfs::provider::CloudProvider> listener_storage;
    int stops = 0;
    int membership_fetches = 0;
    int detail_fetches = 0;
    vfs::provider::CloudEventsResult applied;
};

// Answers with fixed data and keeps its changeable state in the shared record, so a test can see
// which calls got through to it.
class EventStorage final : public vfs::provider::CloudProvider {
public:
    explicit EventStorage(std::shared_ptr<AccountCalls> calls) : calls_(std::move(calls)) {}

    std::string debug_text() const override { return "EventStorage"; }
    // A clone shares the same record, so calls made on a clone are counted together with those on
    // the original.
    std::unique_ptr<CloudProvider> clone_box() const override {
        return std::make_unique<EventStorage>(calls_);
    }
    std::string api_name() const override { return "EventCloud"; }
    std::string api_user() const override { return "eve"; }
    std::string user_name() const override { return "eve"; }
    std::string root_id() const override { return "root"; }
    std::uint8_t storage_kind() const override { return 1; }
    std::uint8_t hash_kind() const override { return 0; }
    bool is_cloud_account() const override { return true; }
    bool supports_cloud_events() const override { return true; }

    Task<VoidResult> delete_entry(const Entry&, bool) override { co_return VoidResult{}; }
    Task<VoidResult> delete_by_id(std::string, bool) override { co_return VoidResult{}; }
    // An empty listing: the account's folder has no children, and the tests ask only about the
    // folder itself.
    Task<Result<vfs::provider::EntryList>> get_subfiles(const Entry&) override { co_return vfs::provider::EntryList{}; }

    Task<Result<vfs::provider::CloudEventsResult>> load_cloud_events(bool manual) override {
        // Keeps the flag itself and not just a count, so the test can tell a manual load from an
        // automatic one.
        calls_->loads.push_back(manual);
        co_return calls_->applied;
    }
    // The spelling has to match the virtual method of `CloudProvider`, or `override` would not
    // compile.
    Task<VoidResult> start_cloud_event_listene_in_background(
        std::shared_ptr<CloudProvider> self) override {
        // Takes over the caller's shared pointer, so the test can check that the listener was
        // given the mounted object itself.
        calls_->listener_storage = std::move(self);
        co_return VoidResult{};
    }
    Task<VoidResult> stop_cloud_event_listener() override {
        ++calls_->stops;
        // A stopped listener lets go of its storage, which holds these calls.
        calls_->listener_storage.reset();
        co_return VoidResult{};
    }
    Task<Result<std::vector<vfs::provider::CloudMembership>>> get_cloud_memberships() override {
        ++calls_->membership_fetches;
        // The second record leaves `expire_time` unset, which covers a membership without an end.
        std::vector<vfs::provider::CloudMembership> memberships(2);
        memberships[0].name = "Membership";
        memberships[0].level = "VIP";
        // Stored as a file time, while the reply carries Unix seconds. The test expects 1800000000
        // back, so it covers the conversion as well.
        memberships[0].expire_time = filetime_from_unix_seconds(1800000000);
        memberships[1].name = "Storage";
        memberships[1].level = "n/a";
        co_return memberships;
    }
    Task<Result<vfs::provider::FileDetailProperties>> get_file_detail_properties(const Entry&) override {
        ++calls_->detail_fetches;
        vfs::provider::FileDetailProperties properties;
        properties.file_count = 4;
        properties.folder_count = 2;
        properties.total_size = 9000;
        properties.is_marked = true;
        // The two leading slashes are deliberate input for the path join: under "/events" the
        // reply must read "/events/docs/report.pdf", with single slashes.
        properties.path = "//docs/report.pdf";
        co_return properties;
    }

private:
    std::shared_ptr<AccountCalls> calls_;
};

class AccountAnswerHandlers : public VfsTest {
protected:
    // The base set-up comes first because mounting needs its file system. The storage is
    // registered under "/events" before the folder is created at the same path.
    void SetUp() override {
        VfsTest::SetUp();
        register_cloud_event_handlers(service);
        register_property_handlers(service);
        calls = std::make_shared<AccountCalls>();
        storage = std::make_shared<EventStorage>(calls);
        registration.emplace(storage, "/events");
        auto mounted = run(create_dir_with_api(*fs, "/events", storage));
        // A fatal failure here makes GoogleTest skip the test body, so no test runs without the
        // mounted account.
        ASSERT_TRUE(mounted) << mounted.error().display();
    }

    // Undoes the set-up in reverse: the folder goes while the file system still exists, then the
    // registration, then the base fixture.
    void TearDown() override {
        run(remove_api_entry(*fs, "/", "events"));
        registration.reset();
        VfsTest::TearDown();
    }

    // Runs one unary method with a `FileRequest` for the path. A failed call is reported as a test
    // failure and gives nullopt, so callers wrap the result in `ASSERT_TRUE` before reading it.
    template <class Reply>
    std::optional<Reply> call(const char* method, const std::string& path) {
        tavrin::FileRequest request;
        request.set_path(path);
        const UnaryHandler* handler = service.unary(method);
        EXPECT_NE(handler, nullptr) << method;
        auto result = run((*handler)(CallRequest{{}, std::make_unique<tavrin::FileRequest>(request)}));
        if (!result) {
            ADD_FAILURE() << method << " " << path << ": " << result.error().message;
            return std::nullopt;
        }
        // The cast is unchecked, so `Reply` must be the message type the method really returns.
        // The message is copied into the optional because `result` ends with this function.
        return static_cast<const Reply&>(*result->message);
    }

    Service service;
    std::shared_ptr<AccountCalls> calls;
    std::shared_ptr<EventStorage> storage;
    // Optional so that it can be made in `SetUp`, once the storage exists, and dropped in
    // `TearDown` before the base fixture is taken down.
    std::optional<ScopedRegistration> registration;
};

TEST_F(AccountAnswerHandlers, CloudEventsLoadManuallyAndTheListenerGetsTheStorage) {
    // Three different numbers, so that counts swapped in the conversion would show: 3 created, 1
    // deleted, 2 renamed.
    calls->applied = {3, 1, 2};
    auto counts = call<tavrin::CloudEventsResult>("SyncFileChangesFromCloud", "/events");
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->created_count(), 3u);
    EXPECT_EQ(counts->deleted_count(), 1u);
    EXPECT_EQ(counts->renamed_count(), 2u);
    // Exactly one load, and it was marked manual.
    EXPECT_EQ(calls->loads, std::vector<bool>{true});

    // Nothing changed: every count 0, nothing on the wire.
    calls->applied = {};
    counts = call<tavrin::CloudEventsResult>("SyncFileChangesFromCloud", "/events");
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->ByteSizeLong(), 0u);

    ASSERT_TRUE(call<google::protobuf::Empty>("StartCloudEventListener", "/events"));
    // Compares addresses, so a clone of the storage would fail here.
    EXPECT_EQ(calls->listener_storage, storage);
    ASSERT_TRUE(call<google::protobuf::Empty>("StopCloudEventListener", "/events"));
    EXPECT_EQ(calls->stops, 1);
}

TEST_F(AccountAnswerHandlers, MembershipsAndDetailsAreConvertedAndKept) {
    auto memberships = call<tavrin::CloudMembershipsResult>("GetCloudMemberships", "/events");
    ASSERT_TRUE(memberships);
    ASSERT_EQ(memberships->memberships_size(), 2);
    const auto& vip = memberships->memberships(0);
    EXPECT_EQ(vip.name(), "Membership");
    EXPECT_EQ(vip.description(), "VIP");
    ASSERT_TRUE(vip.has_expire_time());
    EXPECT_EQ(vip.expire_time().seconds(), 1800000000);
    EXPECT_FALSE(memberships->memberships(1).has_expire_time()) << "a membership without an end";
    // Repeats the call for the same path; only the fetch counter can tell a kept answer from a new
    // one.
    ASSERT_TRUE(call<tavrin::CloudMembershipsResult>("GetCloudMemberships", "/events"));
    EXPECT_EQ(calls->membership_fetches, 1) << "the second call is answered from what was kept";

    auto details = call<tavrin::FileDetailProperties>("GetFileDetailProperties", "/events");
    ASSERT_TRUE(details);
    EXPECT_EQ(details->file_count(), 4u);
    EXPECT_EQ(details->folder_count(), 2u);
    EXPECT_EQ(details->total_size(), 9000u);
    EXPECT_TRUE(details->is_marked());
    // The storage's path below the account's folder in the tree.
    EXPECT_EQ(details->cloud_path(), "/events/docs/report.pdf");
    auto original = call<google::protobuf::StringValue>("GetOriginalPath", "/events");
    ASSERT_TRUE(original);
    EXPECT_EQ(original->value(), details->cloud_path());
    // Checked after both methods have run: a count of 2 would mean that `GetOriginalPath` had
    // asked the storage again.
    EXPECT_EQ(calls->detail_fetches, 1) << "both methods share the kept answer";
}

}  // namespace
}  // namespace cloudapi::testing
