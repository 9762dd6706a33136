// A fake account service on 127.0.0.1 answering the requests of the
// account-service client: the password grant, the account status, the user
// record (with the uploaded account list), its upload, the sign-out, the
// signed-in devices and their kick-out, and the account management
// requests (registration, confirmation and reset e-mails, e-mail change,
// account reset).
//
//   FakeAccountService service;
//   service.add_user("ann", "secret");
//   QuilmarClient client(service.settings(data_dir));
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "accounts/quilmar_client.hpp"
#include "support/fake_http_server.hpp"

namespace cloudapi::testing {

using cloudapi::accounts::QuilmarSettings;

class FakeAccountService {
public:
    static constexpr const char* kApiKey = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

    FakeAccountService();

    // Settings of a client that talks to this service, with its files in `data_dir`.
    QuilmarSettings settings(const std::filesystem::path& data_dir) const;

    // A user the password grant accepts; its record starts without Data.
    void add_user(const std::string& name, const std::string& password);
    // A device in the signed-in users' device list, until it is kicked out.
    void add_device(const std::string& id, const std::string& name);
    // Lifetime of the tokens the grant hands out.
    void set_expires_in(std::uint64_t seconds);
    // The status reply's heartbeat members (none: left out).
    void set_heartbeat(std::optional<std::string> server, std::optional<std::uint64_t> interval);
    // The uploaded account list of a user (none: no Data member).
    void set_data(const std::string& name, std::optional<std::string> data);
    std::optional<std::string> data(const std::string& name) const;
    // A code the account reset accepts; every other code is refused.
    void add_reset_code(const std::string& code);
    // Tokens handed out so far.
    int tokens_issued() const;

    FakeHttpServer& server() { return server_; }

private:
    struct User {
        std::string name;
        std::string password_digest;
        std::optional<std::string> data;
    };
    struct Device {
        std::string id;
        std::string name;
    };
    struct State {
        mutable std::mutex mutex;
        std::vector<User> users;
        std::vector<std::pair<std::string, std::string>> tokens;  // token -> user
        std::vector<Device> devices;
        std::uint64_t expires_in = 3600;
        std::optional<std::string> heart_beat_server = "127.0.0.1:9";
        std::optional<std::uint64_t> heart_beat_interval = 30;
        std::set<std::string> reset_codes;
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
    FakeHttpServer server_;
};

}  // namespace cloudapi::testing
