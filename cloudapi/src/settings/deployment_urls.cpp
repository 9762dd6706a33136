/*
 * Resolves each outside address from its environment variable and keeps the result in one
 * mutex-guarded table for the whole process. deployment_url() fills a slot on first use, and
 * set_deployment_url() overwrites it, after which the environment no longer counts.
 * deployment_address() builds on that lookup and turns an empty address into an error.
 * ScopedDeploymentUrl swaps an address in and later puts the earlier one back.
 */
#include "settings/deployment_urls.hpp"

#include <array>
#include <mutex>
#include <optional>
#include <utility>

#include "kit/env_tunables.hpp"

namespace cloudapi::settings {

using kit::CoreError;
using kit::ErrorKind;
using kit::Result;
using kit::env_text;

namespace {

// Must equal the number of DeploymentUrl enumerators, since their values index the array:
// TokenRelay is 0 and Cloud115Notice is 12.
constexpr std::size_t kCount = 13;

struct Table {
    std::mutex mutex;
    std::array<std::optional<std::string>, kCount> urls;
};

Table& table() {
    static Table instance;
    return instance;
}

// Strips every trailing slash, so "host//" becomes "host" and a lone "/" becomes empty, which
// counts as not set.
std::string trimmed(std::string url) {
    while (url.ends_with('/')) url.pop_back();
    return url;
}

}  // namespace

const char* deployment_url_variable(DeploymentUrl which) {
    switch (which) {
        case DeploymentUrl::TokenRelay: return "TOKEN_RELAY_URL";
        case DeploymentUrl::Cloud115OpenPassport: return "CLOUD115OPEN_PASSPORT_URL";
        case DeploymentUrl::Cloud115OpenQrCode: return "CLOUD115OPEN_QRCODE_URL";
        case DeploymentUrl::Cloud115OpenApi: return "CLOUD115OPEN_API_URL";
        case DeploymentUrl::Cloud115WebApi: return "CLOUD115_WEBAPI_URL";
        case DeploymentUrl::Cloud115ProApi: return "CLOUD115_PROAPI_URL";
        case DeploymentUrl::Cloud115Uplb: return "CLOUD115_UPLB_URL";
        case DeploymentUrl::Cloud115Natsort: return "CLOUD115_NATSORT_URL";
        case DeploymentUrl::Cloud115QrCode: return "CLOUD115_QRCODE_URL";
        case DeploymentUrl::Cloud115Passport: return "CLOUD115_PASSPORT_URL";
        case DeploymentUrl::Cloud115Membership: return "CLOUD115_MEMBERSHIP_URL";
        case DeploymentUrl::Cloud115Activity: return "CLOUD115_ACTIVITY_URL";
        case DeploymentUrl::Cloud115Notice: return "CLOUD115_NOTICE_URL";
    }
    return "";
}

std::string deployment_url(DeploymentUrl which) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto& slot = t.urls[static_cast<std::size_t>(which)];
    // An absent variable is stored as an empty string, so the environment is read once per slot
    // and later changes to it go unnoticed.
    if (!slot) slot = trimmed(env_text(deployment_url_variable(which)).value_or(""));
    return *slot;
}

CoreError address_not_set(std::string_view variable) {
    return CoreError(ErrorKind::GeneralFailure, std::string(variable) + " is not set");
}

Result<std::string> deployment_address(DeploymentUrl which, std::string_view path) {
    std::string base = deployment_url(which);
    if (base.empty()) return std::unexpected(address_not_set(deployment_url_variable(which)));
    // The path is appended as it stands and must bring its own leading "/".
    return base + std::string(path);
}

void set_deployment_url(DeploymentUrl which, std::string url) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    t.urls[static_cast<std::size_t>(which)] = trimmed(std::move(url));
}

// Reading the old address first also resolves it from the environment, so the destructor restores
// a real value. Overlapping scopes on one address must end in reverse order.
ScopedDeploymentUrl::ScopedDeploymentUrl(DeploymentUrl which, std::string url)
    : which_(which), previous_(deployment_url(which)) {
    set_deployment_url(which, std::move(url));
}

ScopedDeploymentUrl::~ScopedDeploymentUrl() { set_deployment_url(which_, std::move(previous_)); }

}  // namespace cloudapi::settings
