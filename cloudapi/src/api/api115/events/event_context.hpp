// What the cloud events of one 115 web account need of the account: its
// session, its request machinery and its hosts. The storage builds one
// context per account; loads and notices run on copies of it, so they never
// keep the account itself alive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core_error.hpp"
#include "http_client.hpp"
#include "request_with_log.hpp"
#include "throttler.hpp"
#include "util/cell.hpp"
#include "util/filetime.hpp"
#include "util/task.hpp"

namespace cloudapi::api::api115 {

// The account's sender and cipher. An implementation must not own the
// account's state (the account owns the context).
class EventRequests {
public:
    virtual ~EventRequests() = default;

    // One cookie-authenticated 115 web request: the Cookie and User-Agent
    // headers, the request routine's retries and log, an HTTP 405 reply
    // turned into HttpError 429 "too many requests".
    virtual Task<Result<std::string>> send_115_request(std::shared_ptr<HttpClient> client,
                                                       HttpMethod method, std::string url,
                                                       FormFields query, std::optional<FormFields> form,
                                                       std::string cookie,
                                                       std::shared_ptr<Throttler> throttle) const = 0;
    // The "k_ec" token for the low 32 bits of the Unix time.
    virtual std::string build_k_ec_token(std::uint32_t unix_seconds) const = 0;
    // The deciphered bytes of an app-form reply.
    virtual Result<std::vector<std::uint8_t>> ec_decode(std::span<const std::uint8_t> body) const = 0;
};

struct EventContext {
    std::string uid;
    std::string cookie_string;
    // The storage name handed to the application step.
    std::string api_name = "115";
    // The web form of the behaviour details; else the app form.
    bool web_client = true;
    std::shared_ptr<HttpClient> client;
    std::shared_ptr<const EventRequests> requests;
    // The User-Agent of app-form requests (the built-in one, whatever the
    // account's setting).
    std::string app_user_agent;
    // Origins ("https://host") of the activity list, the web and app
    // behaviour details and the change notices.
    std::string activity_host;
    std::string webapi_host;
    std::string proapi_host;
    std::string notice_host;
    std::shared_ptr<Throttler> throttle_for_rest;
    std::shared_ptr<Throttler> throttle_for_webapi;
    std::shared_ptr<Throttler> throttle_for_proapi;
    // Stamped at the end of each successful load.
    std::shared_ptr<Cell<FileTime>> last_load_cloud_events_time =
        std::make_shared<Cell<FileTime>>(kUnixEpochFileTime);
};

// The current time of the process clock as FILETIME and as Unix seconds.
FileTime event_clock_filetime();
std::uint64_t event_clock_unix_seconds();

}  // namespace cloudapi::api::api115
