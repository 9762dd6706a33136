// Process-wide values of the 115 web storage: its request rates, the
// User-Agent its requests send unless an account names its own, and the
// domain its session cookies are filed under.
#pragma once

#include <string>

namespace cloudapi::storages::api115 {

// Requests per second, each read once from the environment variable of its
// name (MAX_QPS_115_MAX, ...) at first use; unset or unreadable gives 1.0.
double max_qps_115_max();
double max_qps_115_webapi();
double max_qps_115_proapi();
double max_qps_115_uplb();

// The 131-byte User-Agent every 115 web account sends unless its settings
// name another one (that one serves its own account only).
inline constexpr const char* kApi115UserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/125.0.0.0 Safari/537.36 115Browser/27.0.6.3";

// The service's main domain, under which restored and pasted session
// cookies are filed: CLOUD115_COOKIE_DOMAIN, "115.com" when unset.
std::string cookie_domain_115();

}  // namespace cloudapi::storages::api115
