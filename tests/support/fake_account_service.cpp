/*
 * Serves a fake account service over HTTP, with a password grant, user records, devices and
 * account management, and lets a test set up and inspect what it holds. The constructor registers
 * the routes, and their handlers share one state object with the setters and getters below, taking
 * its mutex for each access. A grant turns a user name and password digest into a bearer token,
 * and the routes for a signed-in user map that token back to the name. Users and devices can be
 * added at any time, since the handlers read the state afresh on each request.
 */
#include "support/fake_account_service.hpp"

#include <algorithm>

#include "crypt/password_cipher.hpp"

namespace cloudapi::testing {

using cloudapi::accounts::QuilmarSettings;
using cloudapi::accounts::kDefaultSettingsKey;
using cloudapi::crypt::md5_hex;
using cloudapi::crypt::text_bytes;

namespace {

// Finds the user by a linear search of the issued tokens, without locking, so the caller must
// already hold the state's mutex. A missing header, another scheme and an unknown token all give
// none.
template <class State>
std::optional<std::string> user_of_token(State& state, const FakeRequest& request) {
    const auto auth = request.header("Authorization");
    if (!auth || !auth->starts_with("Bearer ")) return std::nullopt;
    // Skips the 7 characters of "Bearer ", so "Bearer token-1" leaves "token-1". The prefix test
    // above guarantees that the header is long enough for this.
    const std::string token = auth->substr(7);
    for (const auto& [issued, user] : state.tokens) {
        if (issued == token) return user;
    }
    return std::nullopt;
}

FakeResponse unauthorized() {
    return FakeResponse::json(401, {{"error", "unauthorized"}});
}

}  // namespace

FakeAccountService::FakeAccountService() {
    // Copies the pointer, not the state: the handlers capture it and so see what the setters below
    // change, under the same mutex.
    auto state = state_;
    server_.on("POST", "/OAuth/token", [state](const FakeRequest& request) {
        std::lock_guard lock(state->mutex);
        const auto name = request.form_value("username").value_or("");
        const auto digest = request.form_value("password").value_or("");
        const auto user = std::find_if(state->users.begin(), state->users.end(),
                                       [&](const User& u) { return u.name == name; });
        // The end test must come before the digest is read through the iterator. A missing
        // grant_type compares unequal to "password" and is refused as well.
        if (request.form_value("grant_type") != "password" || user == state->users.end() ||
            user->password_digest != digest) {
            return FakeResponse::json(400, {{"error", "invalid_grant"},
                                            {"error_description", "user name or password is wrong"}});
        }
        // Tokens are numbered by the length of the list, so the first is "token-1" and the second
        // "token-2". They stay unique because entries are only ever appended, even when the same
        // user signs in again.
        const std::string token = "token-" + std::to_string(state->tokens.size() + 1);
        state->tokens.emplace_back(token, name);
        return FakeResponse::json(
            200, {{"access_token", token}, {"token_type", "bearer"}, {"expires_in", state->expires_in}});
    });
    server_.on("GET", "/api/account_status", [state](const FakeRequest& request) {
        std::lock_guard lock(state->mutex);
        const auto user = user_of_token(*state, request);
        if (!user) return unauthorized();
        nlohmann::json status = {{"username", *user}, {"email_confirmed", true}};
        // An unset value leaves its key out of the reply instead of sending null, so a test can
        // present a service that names no heartbeat.
        if (state->heart_beat_server) status["heart_beat_server"] = *state->heart_beat_server;
        if (state->heart_beat_interval) status["heart_beat_interval"] = *state->heart_beat_interval;
        return FakeResponse::json(200, status);
    });
    server_.on("GET", "/api/user/{name}", [state](const FakeRequest& request) {
        std::lock_guard lock(state->mutex);
        const auto user = user_of_token(*state, request);
        // A valid token is not enough: it must belong to the user named in the path.
        if (!user || *user != request.param("name")) return unauthorized();
        // The result is used without an end test. That holds because a token is issued only to a
        // listed user and users are never removed; code that deletes users would have to drop
        // their tokens too.
        const auto found = std::find_if(state->users.begin(), state->users.end(),
                                        [&](const User& u) { return u.name == *user; });
        nlohmann::json record = {{"UserName", *user},
                                 {"EMail", *user + "@example.test"},
                                 {"RegisterDateTime", "2024-01-02T03:04:05"},
                                 {"LastLoginDateTime", "2024-06-07T08:09:10"},
                                 {"EmailConfirmed", true}};
        if (found->data) record["Data"] = *found->data;
        return FakeResponse::json(200, record);
    });
    // Newer routes win: the sign-out path must not reach the user record.
    server_.on("GET", "/api/user/logout", [state](const FakeRequest& request) {
        std::lock_guard lock(state->mutex);
        if (!user_of_token(*state, request)) return unauthorized();
        return FakeResponse::json(200, nlohmann::json::object());
    });
    // This path also fits the pattern "/api/user/{name}", so it too has to be registered after
    // that route.
    server_.on("GET", "/api/user/get_device_list", [state](const FakeRequest& request) {
        std::lock_guard lock(state->mutex);
        if (!user_of_token(*state, request)) return unauthorized();
        nlohmann::json list = nlohmann::json::object();
        for (const auto& device : state->devices) {
            // The reply is an object keyed by device id, so two devices added with the same id
            // show up as one entry, the later one.
            list[device.id] = {{"device_name", device.name}, {"os_type", "linux"}, {"version", "1.2.3"},
                               {"ip_address", "192.0.2.7"}, {"last_update_time", 1700000000}};
        }
        return FakeResponse::json(200, list);
    });
    server_.on("GET", "/api/user/exit_device/{id}", [state](const FakeRequest& request) {
        std::lock_guard lock(state->mutex);
        if (!user_of_token(*state, request)) return unauthorized();
        // An unknown id removes nothing and is still answered with 200.
        std::erase_if(state->devices, [&](const Device& d) { return d.id == request.param("id"); });
        return FakeResponse::json(200, nlohmann::json::object());
    });
    server_.on("PATCH", "/api/user/data", [state](const FakeRequest& request) {
        std::lock_guard lock(state->mutex);
        const auto user = user_of_token(*state, request);
        if (!user || request.form_value("username") != *user) return unauthorized();
        // The new data replaces the old as a whole, and a form without a "data" field clears it.
        for (auto& u : state->users) {
            if (u.name == *user) u.data = request.form_value("data");
        }
        return FakeResponse::json(200, nlohmann::json::object());
    });
    // Account management: registering adds a user the grant then accepts;
    // the others answer an empty object, those of a signed-in user only
    // with a token the grant handed out.
    server_.on("POST", "/api/account", [state](const FakeRequest& request) {
        std::lock_guard lock(state->mutex);
        const auto name = request.form_value("userName").value_or("");
        const auto digest = request.form_value("password").value_or("");
        const bool taken = std::any_of(state->users.begin(), state->users.end(),
                                       [&](const User& u) { return u.name == name; });
        // An absent confirmPassword never equals the digest, not even when the password is absent
        // too and was read as empty.
        if (name.empty() || taken || request.form_value("confirmPassword") != digest) {
            return FakeResponse::json(400, {{"error", "invalid registration"}});
        }
        // The digest is kept exactly as sent, so a later grant must send the same text, letter
        // case included.
        state->users.push_back({name, digest, std::nullopt});
        return FakeResponse::json(200, nlohmann::json::object());
    });
    const auto signed_in_only = [state](const FakeRequest& request) {
        std::lock_guard lock(state->mutex);
        if (!user_of_token(*state, request)) return unauthorized();
        return FakeResponse::json(200, nlohmann::json::object());
    };
    server_.on("GET", "/api/user/send_activate_email", signed_in_only);
    server_.on("GET", "/api/user/confirm_email/{code}", signed_in_only);
    server_.on("POST", "/api/user/change_user_name_and_email", signed_in_only);
    // A fixed reply that needs no token, unlike the three routes above.
    server_.on("GET", "/api/user/send_reset_account_email/{email}",
               FakeResponse::json(200, nlohmann::json::object()));
    server_.on("POST", "/api/reset_account", [state](const FakeRequest& request) {
        std::lock_guard lock(state->mutex);
        const auto code = request.form_value("reset_code");
        // The code is only looked up, not used up, and no user's digest changes.
        if (!code || !state->reset_codes.contains(*code)) {
            return FakeResponse::json(400, {{"error", "invalid reset code"}});
        }
        return FakeResponse::json(200, nlohmann::json::object());
    });
}

QuilmarSettings FakeAccountService::settings(const std::filesystem::path& data_dir) const {
    QuilmarSettings settings;
    settings.base_url = server_.base_url();
    settings.api_key = kApiKey;
    settings.settings_key = kDefaultSettingsKey;
    settings.data_dir = data_dir;
    return settings;
}

// Stores the digest in the form the grant compares, so a test passes the plain password here while
// the client must send its digest.
void FakeAccountService::add_user(const std::string& name, const std::string& password) {
    std::lock_guard lock(state_->mutex);
    state_->users.push_back({name, md5_hex(text_bytes(password), true), std::nullopt});
}

void FakeAccountService::add_device(const std::string& id, const std::string& name) {
    std::lock_guard lock(state_->mutex);
    state_->devices.push_back({id, name});
}

// Changes only the lifetime reported by later grants; tokens are not dropped when it runs out.
void FakeAccountService::set_expires_in(std::uint64_t seconds) {
    std::lock_guard lock(state_->mutex);
    state_->expires_in = seconds;
}

void FakeAccountService::set_heartbeat(std::optional<std::string> server,
                                       std::optional<std::uint64_t> interval) {
    std::lock_guard lock(state_->mutex);
    state_->heart_beat_server = std::move(server);
    state_->heart_beat_interval = interval;
}

void FakeAccountService::set_data(const std::string& name, std::optional<std::string> data) {
    std::lock_guard lock(state_->mutex);
    for (auto& u : state_->users) {
        if (u.name == name) u.data = std::move(data);
    }
}

// None means either an unknown user or one without data.
std::optional<std::string> FakeAccountService::data(const std::string& name) const {
    std::lock_guard lock(state_->mutex);
    for (const auto& u : state_->users) {
        if (u.name == name) return u.data;
    }
    return std::nullopt;
}

void FakeAccountService::add_reset_code(const std::string& code) {
    std::lock_guard lock(state_->mutex);
    state_->reset_codes.insert(code);
}

// Equals the number of successful grants, since each appends one token and sign-out removes none.
int FakeAccountService::tokens_issued() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(state_->tokens.size());
}

}  // namespace cloudapi::testing
