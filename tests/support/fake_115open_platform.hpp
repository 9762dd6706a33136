// The three hosts of the 115 open platform as fakes on 127.0.0.1 (passport,
// QR code, open API), installed as the deployment's addresses for the
// fixture's lifetime, with the replies the platform gives in their exact
// shapes. Tests add the routes they need; the token relay's routes live on
// the fake account service (relay_routes).
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "settings/deployment_urls.hpp"
#include "support/fake_account_service.hpp"
#include "support/fake_http_server.hpp"

namespace cloudapi::testing {

using cloudapi::settings::ScopedDeploymentUrl;

class Fake115OpenPlatform {
public:
    Fake115OpenPlatform();

    FakeHttpServer& passport() { return passport_; }
    FakeHttpServer& qrcode() { return qrcode_; }
    FakeHttpServer& api() { return api_; }

    // {"state": true, "code": 0, "message": "", "data": data}
    static nlohmann::json envelope(const nlohmann::json& data);
    // {"state": false, "code": code, "message": message, "data": null}
    static nlohmann::json refusal(std::int32_t code, const std::string& message);
    // A "/open/user/info" data record.
    static nlohmann::json user_info(std::uint64_t user_id, double total = 1000.0, double used = 400.0,
                                    double remain = 600.0);
    // A listing item ("fid", "pid", "fc", "fn", "pc", times, "fs").
    static nlohmann::json item(const std::string& fid, const std::string& fn, bool folder = false,
                               double size = 0.0);

    // Answers "/open/user/info" with user_info(user_id).
    void serve_user_info(std::uint64_t user_id);

private:
    FakeHttpServer passport_;
    FakeHttpServer qrcode_;
    FakeHttpServer api_;
    ScopedDeploymentUrl passport_url_;
    ScopedDeploymentUrl qrcode_url_;
    ScopedDeploymentUrl api_url_;
};

// The token relay on the fake account service: POST stores the tokens of
// "/refresh_access_token/115open/{id}" (form), GET answers
// {"access_token": <stored or "relay-token">, "expires_in": 7200}, DELETE
// answers 200. Installs the service as the relay for its lifetime.
class FakeTokenRelay {
public:
    explicit FakeTokenRelay(FakeAccountService& service);

    FakeHttpServer& server() { return *server_; }

private:
    FakeHttpServer* server_;
    ScopedDeploymentUrl relay_url_;
};

}  // namespace cloudapi::testing
