// What the cloud events of one 115 web account need of the account: its
// session, its client, cipher and throttles (the hosts are deployment
// settings: activity list, web and pro API, notices), and the activities
// whose details failed. The storage builds one
// context per account; loads and notices run on copies of it, so they never
// keep the account itself alive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "storages/api115/cipher.hpp"
#include "storages/api115/events/detail_holds.hpp"
#include "kit/core_error.hpp"
#include "http_client/http_client.hpp"
#include "http_client/request_with_log.hpp"
#include "kit/throttler.hpp"
#include "kit/cell.hpp"
#include "kit/filetime.hpp"

namespace cloudapi::storages::api115::events {

using http_client::HttpClient;
using kit::Cell;
using kit::FileTime;
using kit::Throttler;
using kit::kUnixEpochFileTime;

struct EventContext {
    std::string uid;
    std::string cookie_string;
    // The storage name handed to the application step.
    std::string api_name = "115";
    // The web form of the behaviour details; else the app form.
    bool web_client = true;
    // The client of the account's proxy setting; the storage refreshes it
    // with the User-Agent.
    std::shared_ptr<Cell<std::shared_ptr<HttpClient>>> client =
        std::make_shared<Cell<std::shared_ptr<HttpClient>>>();
    // The account's cipher constants (app form of the behaviour details).
    std::shared_ptr<const Cloud115Cipher> cipher;
    // The User-Agent of the account's web requests; the storage refreshes
    // it before each operation. App-form requests send the built-in one.
    std::shared_ptr<Cell<std::string>> user_agent = std::make_shared<Cell<std::string>>();
    std::shared_ptr<Throttler> throttle_for_rest;
    std::shared_ptr<Throttler> throttle_for_webapi;
    std::shared_ptr<Throttler> throttle_for_proapi;
    // The activities whose details failed, shared by every load of the
    // account.
    std::shared_ptr<DetailHolds> detail_holds = std::make_shared<DetailHolds>();
    // Stamped at the end of each successful load.
    std::shared_ptr<Cell<FileTime>> last_load_cloud_events_time =
        std::make_shared<Cell<FileTime>>(kUnixEpochFileTime);
};

// The current time of the process clock as FILETIME and as Unix seconds.
FileTime event_clock_filetime();
std::uint64_t event_clock_unix_seconds();

}  // namespace cloudapi::storages::api115::events
