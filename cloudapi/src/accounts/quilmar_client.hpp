// The one client of the account service for the whole process: its HTTP
// client (with the API key header), the service's base URL, the paths of
// the account files in the data folder, and the sign-in state. Every
// mutable member sits behind its own lock; a reader copies the value out
// and holds no lock afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http_client/http_client.hpp"
#include "kit/async_mutex.hpp"
#include "kit/cell.hpp"
#include "kit/filetime.hpp"
#include "kit/task.hpp"

namespace cloudapi::accounts {

using http_client::HttpClient;
using http_client::HttpClientOptions;
using kit::AsyncMutex;
using kit::Cell;
using kit::FileTime;
using kit::Task;

// The values of the deployment. Without a base URL the service is not
// configured: the system runs on its local state and every request to the
// service fails at once.
struct QuilmarSettings {
    // Origin of the service ("https://host[:port]"), from QUILMAR_URL.
    std::string base_url;
    // The "x-apikey" header of every request, from QUILMAR_API_KEY.
    std::string api_key;
    // IPv4 address the service's host is pinned to after the first failed
    // request, from QUILMAR_FALLBACK_ADDR; empty: no fallback.
    std::string fallback_address;
    // Seals the password in "tavrinconf.json", from TAVRIN_SETTINGS_KEY; the
    // default is the key earlier versions used, so their files stay readable.
    std::string settings_key;
    std::filesystem::path data_dir;
};

inline constexpr const char* kDefaultSettingsKey = "Hq7TzR2mWx9bKc4NfLp8";
inline constexpr const char* kQuilmarClientVersion = "0.8.19";

// The settings from the environment and the current data folder.
QuilmarSettings quilmar_settings_from_environment();

// The account status the service reports.
struct AccountStatus {
    std::string username;
    bool email_confirmed = false;
    std::optional<std::string> heart_beat_server;
    std::optional<std::uint64_t> heart_beat_interval;

    bool operator==(const AccountStatus&) const = default;
};

class QuilmarClient {
public:
    // Runs after the user was signed out by the service or the API.
    using LogoutHandler = std::function<Task<void>()>;

    explicit QuilmarClient(QuilmarSettings settings);
    QuilmarClient(const QuilmarClient&) = delete;
    QuilmarClient& operator=(const QuilmarClient&) = delete;

    const std::string& user_agent() const { return user_agent_; }
    const std::string& base_url() const { return settings_.base_url; }
    const std::string& api_key() const { return settings_.api_key; }
    const std::string& fallback_address() const { return settings_.fallback_address; }
    const std::string& settings_key() const { return settings_.settings_key; }
    const std::string& version() const { return version_; }
    const std::filesystem::path& data_dir() const { return settings_.data_dir; }
    const std::filesystem::path& cloudapidata_path() const { return cloudapidata_path_; }
    const std::filesystem::path& cloudapidata_local_path() const { return cloudapidata_local_path_; }
    const std::filesystem::path& config_file_path() const { return config_file_path_; }
    bool service_configured() const { return !settings_.base_url.empty(); }

    // Options of the service client: API key header, user agent, 60 s.
    HttpClientOptions service_client_options() const;

    std::shared_ptr<HttpClient> get_quilmar_http_client() const { return http_client_.get(); }
    void replace_quilmar_http_client(std::shared_ptr<HttpClient> client);
    bool is_client_fallbacked() const { return fallbacked_.get(); }
    void set_client_fallbacked() { fallbacked_.set(true); }

    std::optional<std::string> get_account_user_name() const { return user_name_.get(); }
    void set_account_user_name(std::string name) { user_name_.set(std::move(name)); }
    std::optional<std::string> get_account_password() const { return password_.get(); }
    void set_account_password(std::string password) { password_.set(std::move(password)); }
    std::optional<std::string> get_stored_access_token() const { return access_token_.get(); }
    void set_access_token(std::string token) { access_token_.set(std::move(token)); }
    FileTime get_token_expiry() const { return token_expiry_.get(); }
    void set_token_expiry(FileTime expiry) { token_expiry_.set(expiry); }
    std::optional<AccountStatus> get_cached_account_status() const { return account_status_.get(); }
    void set_account_status(AccountStatus status) { account_status_.set(std::move(status)); }

    // Both a user name and a password are stored.
    bool is_logged_in() const;
    // Forgets the token, the user name, the password and the cached status;
    // the token expiry, the fallback switch and the upload mark stay.
    void clear_login_state();

    void set_logout_handler(LogoutHandler handler);
    std::optional<LogoutHandler> get_logout_handler() const;

    // The registry's upload mark. Its lock is held by an upload attempt for
    // the whole attempt, so a save that marks the registry meanwhile waits
    // and causes one more upload.
    AsyncMutex& upload_lock() { return upload_lock_; }
    // Read and written only while upload_lock() is held.
    bool& upload_needed() { return upload_needed_; }

private:
    QuilmarSettings settings_;
    std::string version_ = kQuilmarClientVersion;
    std::string user_agent_;
    std::filesystem::path cloudapidata_path_;
    std::filesystem::path cloudapidata_local_path_;
    std::filesystem::path config_file_path_;
    Cell<std::shared_ptr<HttpClient>> http_client_;
    Cell<bool> fallbacked_{false};
    Cell<std::optional<std::string>> user_name_;
    Cell<std::optional<std::string>> password_;
    Cell<std::optional<std::string>> access_token_;
    Cell<FileTime> token_expiry_;
    Cell<std::optional<AccountStatus>> account_status_;
    Cell<std::shared_ptr<const LogoutHandler>> logout_handler_;
    AsyncMutex upload_lock_;
    bool upload_needed_ = false;
};

// The process's client, built on first use from the environment.
QuilmarClient& quilmar_client();

// True when the process's client holds a user name and a password.
bool is_account_logged_in();

}  // namespace cloudapi::accounts
