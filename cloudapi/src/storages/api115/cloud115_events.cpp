// Cloud115API's event and upload operations: each hands over to the
// account's events (storages/api115/events/account_events.hpp).
#include "storages/api115/cloud115_api.hpp"

#include <utility>

#include "storages/api115/events/account_events.hpp"
#include "storages/api115/events/cloud_events.hpp"
#include "storages/api115/events/uploads.hpp"
#include "storages/api115/removal_error.hpp"

namespace cloudapi::storages::api115 {

using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::fail;
using transfers::queue::TransferTask;
using vfs::entry::Entry;
using vfs::entry::EntryPtr;
using vfs::provider::CloudEventsResult;
using vfs::provider::CloudProvider;

using events::events_of;

// Every file this account would take is refused by every upload: refusing
// it here keeps what a program writes from being accepted and then lost.
Task<Result<EntryPtr>> Cloud115API::create_file(const Entry&, std::string, std::uint64_t, std::uint32_t, bool) {
    co_return fail(removal_error());
}

Task<VoidResult> Cloud115API::rapid_upload(EntryPtr entry, bool plain, TransferTask& task) {
    co_return co_await events::rapid_upload_115(std::move(entry), plain, task);
}

Task<VoidResult> Cloud115API::upload(EntryPtr entry, std::uint64_t, bool plain, TransferTask& task) {
    co_return co_await events::upload_115(std::move(entry), plain, task);
}

Task<VoidResult> Cloud115API::start_cloud_event_listene_in_background(std::shared_ptr<CloudProvider>) {
    // The listener holds the account's events weakly, never the account.
    co_return co_await events_of(*this).start_listener_in_background();
}

Task<VoidResult> Cloud115API::start_cloud_event_listener() { co_return co_await events_of(*this).run_listener(); }

Task<VoidResult> Cloud115API::stop_cloud_event_listener() { co_return co_await events_of(*this).stop_listener(); }

Task<Result<CloudEventsResult>> Cloud115API::load_cloud_events(bool manual) {
    co_return co_await events_of(*this).load(manual);
}

bool Cloud115API::is_cloud_event_listener_running() const { return shared_->events->is_listener_running(); }

Task<VoidResult> Cloud115API::on_api_removed() {
    shared_->events->cancel_tasks();
    co_return VoidResult();
}

}  // namespace cloudapi::storages::api115
