/*
 * Builds an account's event object from a snapshot of its session and hands it out with fresh
 * settings.
 */
#include "storages/api115/events/account_events.hpp"

#include <utility>

#include "storages/api115/cloud115_api.hpp"
#include "storages/api115/events/cloud_events.hpp"
#include "storages/api115/removal_error.hpp"

namespace cloudapi::storages::api115::events {

std::shared_ptr<CloudEvents> make_account_events(const Cloud115API& api) {
    EventContext context;
    context.uid = api.uid();
    context.cookie_string = api.cookie_string();
    context.web_client = api.web_client();
    // A separate copy of the cipher, so the events do not depend on the account object's lifetime.
    context.cipher = std::make_shared<const Cloud115Cipher>(api.cipher());
    context.throttle_for_rest = api.shared().throttle_for_rest;
    context.throttle_for_webapi = api.shared().throttle_for_webapi;
    context.throttle_for_proapi = api.shared().throttle_for_proapi;
    context.client->set(api.http_client());
    context.user_agent->set(api.user_agent());
    return CloudEvents::create(std::move(context), removal_error());
}

CloudEvents& events_of(const Cloud115API& api) {
    auto& events = *api.shared().events;
    // Only the client and User-Agent are renewed here; uid, cookie, cipher and throttles stay as
    // they were at creation.
    events.context().client->set(api.http_client());
    events.context().user_agent->set(api.user_agent());
    return events;
}

}  // namespace cloudapi::storages::api115::events
