// Ties a 115 web account to its cloud events: the events object made from
// the account's session, the events with the account's current settings,
// and the account's event and upload operations (defined in
// storages/api115/cloud115_events.cpp) that hand over to it.
#pragma once

#include <memory>

namespace cloudapi::storages::api115 {
class Cloud115API;
}  // namespace cloudapi::storages::api115

namespace cloudapi::storages::api115::events {
}

namespace cloudapi::storages::api115::events {

class CloudEvents;

// Made once per account (its copies share it): the account's uid, cookie,
// client kind, cipher and throttles. Holds nothing of the account itself.
std::shared_ptr<CloudEvents> make_account_events(const Cloud115API& api);

// The account's events, their client and User-Agent refreshed from the
// account's current settings (a proxy or User-Agent saved after the
// account was made): every use of the events goes through it.
CloudEvents& events_of(const Cloud115API& api);

}  // namespace cloudapi::storages::api115::events
