/*
 * Reads the deployment's values from the environment and builds from them the client that holds
 * the sign-in state. The constructor derives the file paths and the user agent first and then
 * creates the HTTP client from them and the API key. The sign-in values sit in separate cells, so
 * a change to several of them is seen step by step.
 */
#include "accounts/quilmar_client.hpp"

#include <utility>

#include "kit/data_dir.hpp"
#include "kit/env_tunables.hpp"

namespace cloudapi::accounts {

using http_client::HttpClient;
using http_client::HttpClientOptions;
using kit::env_text;
using kit::filetime_now;
using kit::get_data_dir;

namespace {

std::string env_or(std::string_view name, std::string fallback) {
    const auto& value = env_text(name);
    return value ? *value : std::move(fallback);
}

}  // namespace

QuilmarSettings quilmar_settings_from_environment() {
    QuilmarSettings settings;
    settings.base_url = env_or("QUILMAR_URL", "");
    settings.api_key = env_or("QUILMAR_API_KEY", "");
    settings.fallback_address = env_or("QUILMAR_FALLBACK_ADDR", "");
    settings.settings_key = env_or("TAVRIN_SETTINGS_KEY", kDefaultSettingsKey);
    settings.data_dir = get_data_dir();
    return settings;
}

// The paths are built from settings_, not from the parameter, which has been moved from by then;
// settings_ must therefore stay declared before them. The expiry starts at the current time, so a
// new client claims no remaining token lifetime.
QuilmarClient::QuilmarClient(QuilmarSettings settings)
    : settings_(std::move(settings)),
      user_agent_(std::string("Tavrin2 version ") + kQuilmarClientVersion),
      cloudapidata_path_(settings_.data_dir / "cloudapidata.json"),
      cloudapidata_local_path_(settings_.data_dir / "cloudapidata_local.json"),
      config_file_path_(settings_.data_dir / "tavrinconf.json"),
      token_expiry_(filetime_now()) {
    http_client_.set(HttpClient::create(service_client_options()));
}

HttpClientOptions QuilmarClient::service_client_options() const {
    HttpClientOptions options;
    options.timeout = std::chrono::seconds(60);
    if (!settings_.api_key.empty()) options.default_headers.set("x-apikey", settings_.api_key);
    options.default_headers.set("User-Agent", user_agent_);
    return options;
}

void QuilmarClient::replace_quilmar_http_client(std::shared_ptr<HttpClient> client) {
    http_client_.set(std::move(client));
}

bool QuilmarClient::is_logged_in() const {
    return user_name_.get().has_value() && password_.get().has_value();
}

// The four cells are cleared one after another, not in one step. Since is_logged_in() needs both
// name and password, it already answers false once the name is gone.
void QuilmarClient::clear_login_state() {
    access_token_.set(std::nullopt);
    user_name_.set(std::nullopt);
    password_.set(std::nullopt);
    account_status_.set(std::nullopt);
}

void QuilmarClient::set_logout_handler(LogoutHandler handler) {
    logout_handler_.set(std::make_shared<const LogoutHandler>(std::move(handler)));
}

std::optional<QuilmarClient::LogoutHandler> QuilmarClient::get_logout_handler() const {
    const auto handler = logout_handler_.get();
    if (!handler) return std::nullopt;
    return *handler;
}

// The environment is read once, at the first call; later changes to it do not reach this client.
QuilmarClient& quilmar_client() {
    static QuilmarClient client(quilmar_settings_from_environment());
    return client;
}

bool is_account_logged_in() {
    return quilmar_client().is_logged_in();
}

}  // namespace cloudapi::accounts
