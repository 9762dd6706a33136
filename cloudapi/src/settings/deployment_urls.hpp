// Addresses of outside services that depend on the deployment (provider API
// hosts, the token relay): one table, every address empty unless its
// environment variable sets it, each replaceable at run time (tests point
// them at fake servers). A request to an address that is not set fails at
// once with a clear error instead of going anywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/core_error.hpp"

namespace cloudapi::settings {

using kit::CoreError;
using kit::Result;

enum class DeploymentUrl : std::uint8_t {
    // The token relay that keeps providers' refresh tokens
    // (TOKEN_RELAY_URL); one for every provider.
    TokenRelay,
    // The 115 open platform's passport host (CLOUD115OPEN_PASSPORT_URL),
    // QR-code host (CLOUD115OPEN_QRCODE_URL) and open API host
    // (CLOUD115OPEN_API_URL).
    Cloud115OpenPassport,
    Cloud115OpenQrCode,
    Cloud115OpenApi,
    // The 115 web storage's hosts: web API (CLOUD115_WEBAPI_URL), pro API
    // (CLOUD115_PROAPI_URL), upload balancer (CLOUD115_UPLB_URL), folder
    // listing (CLOUD115_NATSORT_URL), and the QR-code sign-in's QR-code
    // service (CLOUD115_QRCODE_URL), passport (CLOUD115_PASSPORT_URL) and
    // membership (CLOUD115_MEMBERSHIP_URL) hosts.
    Cloud115WebApi,
    Cloud115ProApi,
    Cloud115Uplb,
    Cloud115Natsort,
    Cloud115QrCode,
    Cloud115Passport,
    Cloud115Membership,
    // The 115 web account's activity-list host (CLOUD115_ACTIVITY_URL) and
    // the host its change notices go to (CLOUD115_NOTICE_URL).
    Cloud115Activity,
    Cloud115Notice,
};

// The environment variable that sets the address.
const char* deployment_url_variable(DeploymentUrl which);

// The address without a trailing "/", or empty when it is not set.
std::string deployment_url(DeploymentUrl which);

// GeneralFailure "<variable> is not set": the refusal of a request to an
// address that no setting gives.
CoreError address_not_set(std::string_view variable);

// The address followed by `path`, or GeneralFailure
// "<VARIABLE> is not set" when the address is empty.
Result<std::string> deployment_address(DeploymentUrl which, std::string_view path);

// Replaces the address for the rest of the process (or until replaced again).
void set_deployment_url(DeploymentUrl which, std::string url);

// Sets an address for its own lifetime, then puts the old one back.
class ScopedDeploymentUrl {
public:
    ScopedDeploymentUrl(DeploymentUrl which, std::string url);
    ScopedDeploymentUrl(const ScopedDeploymentUrl&) = delete;
    ScopedDeploymentUrl& operator=(const ScopedDeploymentUrl&) = delete;
    ~ScopedDeploymentUrl();

private:
    DeploymentUrl which_;
    std::string previous_;
};

}  // namespace cloudapi::settings
