/*
 * Reads the service addresses from the environment and joins request paths to them. Trailing
 * slashes are cut when a value is read, so that a base and a path beginning with "/" meet in a
 * single slash.
 */
#include "storages/api189/hosts.hpp"

#include <boost/url/parse.hpp>

#include "settings/deployment_urls.hpp"
#include "kit/env_tunables.hpp"

namespace cloudapi::storages::api189 {

using kit::Result;
using kit::env_text;
using settings::address_not_set;

namespace {

std::string setting(std::string_view name) {
    // An unset variable becomes empty text, the state that cloud189_url turns into an error.
    std::string value = env_text(name).value_or("");
    while (value.ends_with('/')) value.pop_back();
    return value;
}

}  // namespace

Cloud189Hosts cloud189_hosts_from_environment() {
    Cloud189Hosts hosts;
    hosts.web = setting("CLOUD189_WEB_URL");
    hosts.sign_in = setting("CLOUD189_LOGIN_URL");
    hosts.mobile_web = setting("CLOUD189_MOBILE_URL");
    hosts.web_api = setting("CLOUD189_API_URL");
    hosts.upload = setting("CLOUD189_UPLOAD_URL");
    return hosts;
}

// Only the host name is taken, without scheme or port; an address that does not parse, such as an
// empty one, leaves just "web_".
std::string cloud189_channel_id(const Cloud189Hosts& hosts) {
    std::string host;
    if (auto url = boost::urls::parse_absolute_uri(hosts.web)) host = url->host();
    return "web_" + host;
}

Result<std::string> cloud189_url(const std::string& base, const char* setting, std::string_view path) {
    if (base.empty()) {
        return std::unexpected(address_not_set(setting));
    }
    return base + std::string(path);
}

}  // namespace cloudapi::storages::api189
