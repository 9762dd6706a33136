/*
 * Reads four request-rate limits and the cookie domain from the environment, each into a
 * function-local static, so the first call fixes the value for the life of the process and
 * concurrent first calls still initialise it once.
 */
#include "storages/api115/settings.hpp"

#include "kit/env_tunables.hpp"

namespace cloudapi::storages::api115 {

using kit::env_fractional;
using kit::env_text;

double max_qps_115_max() {
    static const double value = env_fractional("MAX_QPS_115_MAX", 1.0);
    return value;
}

double max_qps_115_webapi() {
    static const double value = env_fractional("MAX_QPS_115_WEBAPI", 1.0);
    return value;
}

double max_qps_115_proapi() {
    static const double value = env_fractional("MAX_QPS_115_PROAPI", 1.0);
    return value;
}

double max_qps_115_uplb() {
    static const double value = env_fractional("MAX_QPS_115_UPLB", 1.0);
    return value;
}

std::string cookie_domain_115() {
    static const std::string value = [] {
        // A variable that is set but empty falls back to the default too.
        const auto& text = env_text("CLOUD115_COOKIE_DOMAIN");
        return text && !text->empty() ? *text : std::string("115.com");
    }();
    return value;
}

}  // namespace cloudapi::storages::api115
