/*
 * Decides whether a WebDAV request's Basic credentials match the configured secrets, and how long
 * a client that failed has to wait. current_secrets collects either the account's name and
 * password or the device token, and check_credentials judges against that snapshot without reading
 * shared state. The failure counts live in one process-wide table behind a mutex.
 */
#include "webdav_server/dav_auth.hpp"

#include <algorithm>
#include <array>


#include "account/quilmar_client.hpp"
#include "token_store.hpp"
#include "util/secret_compare.hpp"
#include "util/unicode_lower.hpp"

namespace cloudapi::webdav_server {

namespace {

// Failures older than this are forgotten.
constexpr std::chrono::minutes kFailureMemory{15};
// Past this many clients, the forgotten ones are swept out.
constexpr std::size_t kSweepThreshold = 4096;

std::string local_part_lower(std::string_view name) { return unicode_lower(name.substr(0, name.find('@'))); }

}  // namespace

DavSecrets current_secrets() {
    const QuilmarClient& client = quilmar_client();
    DavSecrets secrets;
    secrets.service_configured = client.service_configured();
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
    // In device token mode the password field carries the token and the user name is ignored.
    if (!secrets.service_configured) {
        // Without a stored token there is nothing to compare with, so an empty password is not
        // matched against an empty token.
        if (secrets.device_token.empty()) return AuthOutcome::Anonymous;
        return secrets_equal(credentials->password, secrets.device_token) ? AuthOutcome::Accepted
                                                                          : AuthOutcome::Rejected;
    }
    if (!secrets.account_user || !secrets.account_password) return AuthOutcome::Anonymous;
    // Both comparisons run before their results are joined, so a wrong password does not skip the
    // name check.
    const bool password_ok = secrets_equal(credentials->password, *secrets.account_password);
    const bool user_ok = user_names_match(credentials->user, *secrets.account_user);
    return password_ok && user_ok ? AuthOutcome::Accepted : AuthOutcome::Rejected;
}

std::chrono::seconds FailureBackoff::record_failure(const std::string& client,
                                                    std::chrono::steady_clock::time_point now) {
    std::lock_guard guard(mutex_);
    // The sweep has to come before the reference into the map is taken, as it could erase that
    // very entry.
    if (clients_.size() > kSweepThreshold) {
        std::erase_if(clients_, [now](const auto& item) { return now - item.second.last > kFailureMemory; });
    }
    Failures& failures = clients_[client];
    // The sweep runs only on a large table, so a stale count is reset here as well.
    if (failures.count > 0 && now - failures.last > kFailureMemory) failures.count = 0;
    failures.count = std::min<std::uint32_t>(failures.count + 1, 16);
    failures.last = now;
    std::chrono::seconds delay = kFirstDelay;
    // The delay doubles for each failure after the first: three failures give kFirstDelay times 4,
    // unless kLongestDelay cuts it. The cap of 16 on the count bounds this loop.
    for (std::uint32_t i = 1; i < failures.count && delay < kLongestDelay; ++i) delay *= 2;
    return std::min(delay, kLongestDelay);
}

void FailureBackoff::record_success(const std::string& client) {
    std::lock_guard guard(mutex_);
    clients_.erase(client);
}

FailureBackoff& failure_backoff() {
    static FailureBackoff table;
    return table;
}

}  // namespace cloudapi::webdav_server
