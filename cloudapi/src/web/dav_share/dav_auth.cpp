/*
 * Decides whether a request's Basic credentials hold and how long a wrong guess has to wait. A
 * caller takes a snapshot of the secrets, checks the credentials against it and, on a rejection,
 * records the failure in the process-wide back-off table and sleeps for the time returned. The
 * check itself keeps no state; the table is shared by all requests and guarded by its mutex.
 */
#include "web/dav_share/dav_auth.hpp"

#include <algorithm>
#include <array>

#include "accounts/quilmar_client.hpp"
#include "grpc_server/access/source_key.hpp"
#include "grpc_server/access/token_store.hpp"
#include "kit/secret_compare.hpp"
#include "kit/unicode_lower.hpp"

namespace cloudapi::web::dav_share {

using accounts::QuilmarClient;
using accounts::quilmar_client;
using grpc_server::access::token_store;
using kit::secrets_equal;
using kit::unicode_lower;

namespace {

// Failures older than this are forgotten.
constexpr std::chrono::minutes kFailureMemory{15};

// Without an "@", find gives npos and the whole name is kept, so "Ann@home" and "ANN" both become
// "ann".
std::string local_part_lower(std::string_view name) { return unicode_lower(name.substr(0, name.find('@'))); }

}  // namespace

DavSecrets current_secrets() {
    const QuilmarClient& client = quilmar_client();
    DavSecrets secrets;
    secrets.service_configured = client.service_configured();
    // Only one kind of secret is filled in, and check_credentials picks its branch by the same
    // flag.
    if (secrets.service_configured) {
        secrets.account_user = client.get_account_user_name();
        secrets.account_password = client.get_account_password();
    } else {
        secrets.device_token = token_store().device_token();
    }
    return secrets;
}

bool user_names_match(std::string_view supplied, std::string_view account) {
    return local_part_lower(supplied) == local_part_lower(account);
}

AuthOutcome check_credentials(const std::optional<BasicCredentials>& credentials, const DavSecrets& secrets) {
    if (!credentials) return AuthOutcome::Anonymous;
    if (!secrets.service_configured) {
        // An empty token has to count as nothing to check against, or an empty password would
        // equal it.
        if (secrets.device_token.empty()) return AuthOutcome::Anonymous;
        return secrets_equal(credentials->password, secrets.device_token) ? AuthOutcome::Accepted
                                                                          : AuthOutcome::Rejected;
    }
    if (!secrets.account_user || !secrets.account_password) return AuthOutcome::Anonymous;
    // Both comparisons are made before they are combined, so a wrong password does not skip the
    // name check.
    const bool password_ok = secrets_equal(credentials->password, *secrets.account_password);
    const bool user_ok = user_names_match(credentials->user, *secrets.account_user);
    return password_ok && user_ok ? AuthOutcome::Accepted : AuthOutcome::Rejected;
}

std::chrono::steady_clock::duration FailureBackoff::record_failure(const boost::asio::ip::address& client,
                                                                   std::chrono::steady_clock::time_point now) {
    const std::string key = grpc_server::access::source_key(client);
    std::lock_guard guard(mutex_);
    Failures* found = clients_.get(key);
    if (found == nullptr) {
        clients_.put(key, Failures{});
        // Looked up again to get the stored record, which is then changed in place; the pointer is
        // used only while the lock is held.
        found = clients_.get(key);
    }
    Failures& failures = *found;
    if (failures.count > 0 && now - failures.last > kFailureMemory) failures.count = 0;
    failures.count = std::min<std::uint32_t>(failures.count + 1, 16);
    failures.last = now;
    std::chrono::seconds delay = kFirstDelay;
    // Failures 1 to 5 give 5, 10, 20, 40 and 80 s, the last cut to 60 s below. With a first
    // failure at 0 s and a second at 1 s, the second is answered at 5 + 10 = 15 s, so 14 s is
    // returned.
    for (std::uint32_t i = 1; i < failures.count && delay < kLongestDelay; ++i) delay *= 2;
    // Answered in turn: a client's wrong guesses sent at once wait one after
    // another, so that guessing in parallel gains nothing.
    const auto answer_at = std::max(now, failures.answered_until) + std::min(delay, kLongestDelay);
    failures.answered_until = answer_at;
    return answer_at - now;
}

void FailureBackoff::forget(const boost::asio::ip::address& client) {
    const std::string key = grpc_server::access::source_key(client);
    std::lock_guard guard(mutex_);
    clients_.erase(key);
}

std::size_t FailureBackoff::size() const {
    std::lock_guard guard(mutex_);
    return clients_.size();
}

FailureBackoff& failure_backoff() {
    static FailureBackoff table;
    return table;
}

}  // namespace cloudapi::web::dav_share
