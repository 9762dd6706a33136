#include "storages/api115/events/account_events.hpp"

#include <utility>

#include "storages/api115/cloud115_api.hpp"
#include "storages/api115/events/cloud_events.hpp"
#include "storages/api115/events/uploads.hpp"
#include "storages/api115/removal_error.hpp"

namespace cloudapi::api {

namespace api115 {

std::shared_ptr<CloudEvents> make_account_events(const Cloud115API& api) {
    EventContext context;
    context.uid = api.uid();
    context.cookie_string = api.cookie_string();
    context.web_client = api.web_client();
    context.cipher = std::make_shared<const Cloud115Cipher>(api.cipher());
    context.throttle_for_rest = api.shared().throttle_for_rest;
    context.throttle_for_webapi = api.shared().throttle_for_webapi;
    context.throttle_for_proapi = api.shared().throttle_for_proapi;
    context.client->set(api.http_client());
    context.user_agent->set(api.user_agent());
    return CloudEvents::create(std::move(context), removal_error());
}

}  // namespace api115

namespace api115 {

CloudEvents& events_of(const Cloud115API& api) {
    auto& events = *api.shared().events;
    events.context().client->set(api.http_client());
    events.context().user_agent->set(api.user_agent());
    return events;
}

}  // namespace api115

using api115::events_of;

// Every file this account would take is refused by every upload: refusing
// it here keeps what a program writes from being accepted and then lost.
Task<Result<EntryPtr>> Cloud115API::create_file(const Entry&, std::string, std::uint64_t, std::uint32_t, bool) {
    co_return fail(api115::removal_error());
}

Task<VoidResult> Cloud115API::rapid_upload(EntryPtr entry, bool plain, TransferTask& task) {
    co_return co_await api115::rapid_upload_115(std::move(entry), plain, task);
}

Task<VoidResult> Cloud115API::upload(EntryPtr entry, std::uint64_t, bool plain, TransferTask& task) {
    co_return co_await api115::upload_115(std::move(entry), plain, task);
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

}  // namespace cloudapi::api
