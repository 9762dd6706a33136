// Who may use the WebDAV share. With an account service configured, Basic
// credentials are checked against the signed-in account (the user name by
// its part before "@" under full Unicode lower-casing, the password byte
// for byte); with none, nobody could ever sign in, so the password is
// checked against the device token of "device_token.txt" and any user name
// is taken. Secrets are compared in constant time.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "kit/lru_cache.hpp"
#include "web/dav_share/basic_credentials.hpp"

namespace cloudapi::web::dav_share {

using kit::LruCache;

// What the credentials are checked against, read afresh for each request.
struct DavSecrets {
    bool service_configured = false;
    std::optional<std::string> account_user = std::nullopt;
    std::optional<std::string> account_password = std::nullopt;
    std::string device_token = {};
};

// From the account-service client and the token store.
DavSecrets current_secrets();

enum class AuthOutcome : std::uint8_t {
    // No usable credentials, or nothing to check them against: no delay.
    Anonymous,
    Accepted,
    // Wrong credentials: answered only after a delay.
    Rejected,
};

AuthOutcome check_credentials(const std::optional<BasicCredentials>& credentials, const DavSecrets& secrets);

// The part before the first "@" of both names, fully lower-cased, equal.
bool user_names_match(std::string_view supplied, std::string_view account);

// The delay before a rejected request is answered: 5 s for a client's
// first failure, doubling with each further failure within 15 minutes up
// to 60 s, counted after the client's earlier rejected requests have been
// answered, so that one client has one wrong answer pending at a time. A
// success elsewhere does not clear the count: a client holding the
// password cannot reset the pace of the guesses beside it. Clients are
// keyed by their address (an IPv6 client by its /64); at most kMaxClients
// are remembered, the one that failed least recently leaving first.
class FailureBackoff {
public:
    static constexpr std::chrono::seconds kFirstDelay{5};
    static constexpr std::chrono::seconds kLongestDelay{60};
    static constexpr std::size_t kMaxClients = 4096;

    FailureBackoff() : clients_(kMaxClients) {}

    std::chrono::steady_clock::duration record_failure(const boost::asio::ip::address& client,
                                                       std::chrono::steady_clock::time_point now);
    // Forgets the client's failures (a test's fresh start).
    void forget(const boost::asio::ip::address& client);
    // Clients remembered.
    std::size_t size() const;

private:
    struct Failures {
        std::uint32_t count = 0;
        std::chrono::steady_clock::time_point last{};
        // When the client's last rejected request is answered.
        std::chrono::steady_clock::time_point answered_until{};
    };
    mutable std::mutex mutex_;
    LruCache<std::string, Failures> clients_;  // guarded by mutex_
};

// The process's back-off table.
FailureBackoff& failure_backoff();

}  // namespace cloudapi::web::dav_share
