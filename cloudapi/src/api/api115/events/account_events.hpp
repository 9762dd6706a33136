// Ties a 115 web account to its cloud events: the events object made from
// the account's session, and the account's event and upload operations
// (defined in account_events.cpp) that hand over to it.
#pragma once

#include <memory>

namespace cloudapi::api {
class Cloud115API;
}

namespace cloudapi::api::api115 {

class CloudEvents;

// Made once per account (its copies share it): the account's uid, cookie,
// client kind, cipher and throttles. Holds nothing of the account itself.
std::shared_ptr<CloudEvents> make_account_events(const Cloud115API& api);

}  // namespace cloudapi::api::api115
