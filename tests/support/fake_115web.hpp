// The 115 web storage's fake service side: a cipher with constants and an
// RSA key made for the test (the service's own are not in this build), the
// service's half of the RSA form (reading our requests with the private
// key, answering with private-key pieces), and the pro API host that hands
// out download addresses by pick code.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "storages/api115/cipher.hpp"
#include "storages/api115/cloud115_api.hpp"
#include "support/fake_http_server.hpp"

namespace cloudapi::testing {

struct Cloud115TestCipher {
    storages::api115::Cloud115Cipher constants;
    // PKCS#8 PEM of the RSA-1024 key whose public half is constants.public_key.
    std::string private_key_pem;
};

// Random tables and keys, a fresh RSA-1024 key (e 65537).
Cloud115TestCipher make_cloud115_test_cipher();

// A 115 web account built from session cookies (name, value; domain
// "115.com"), as a restored or signed-in one is; null (with a test
// failure) when the session refuses them.
std::shared_ptr<storages::api115::Cloud115API> cookie_session_account(
    const std::vector<std::pair<std::string, std::string>>& cookies,
    std::shared_ptr<const storages::api115::Cloud115Cipher> cipher);

// The JSON text CLOUD115_CIPHER_FILE names.
std::string cloud115_cipher_file_text(const storages::api115::Cloud115Cipher& constants);

// A request's RSA form read back: its per-request key and its payload, or
// none when a piece does not decipher.
struct DecipheredRequest {
    std::string key;
    std::string payload;
};
std::optional<DecipheredRequest> decipher_115_request(const Cloud115TestCipher& cipher, std::string_view base64);

// The service's reply form of `payload` for the request key: a random seed,
// the scrambled payload, private-key pieces of up to 117 bytes, Base64.
std::string encipher_115_reply(const Cloud115TestCipher& cipher, std::string_view request_key,
                               std::string_view payload);

// The pro API host: POST "/app/chrome/downurl" with the form field "data".
// By default it answers {"state":true,"msg":"","data":<the answer of the
// pick code, enciphered>}, with an empty object for an unknown pick code.
class Fake115ProApi {
public:
    explicit Fake115ProApi(Cloud115TestCipher cipher);

    FakeHttpServer& server() { return server_; }
    const Cloud115TestCipher& cipher() const { return cipher_; }

    // The deciphered answer for a pick code.
    void set_answer(const std::string& pick_code, nlohmann::json answer);
    // Replaces the default reply: called with the deciphered request (none
    // when it did not decipher); its reply is sent.
    using Script = std::function<FakeResponse(const std::optional<DecipheredRequest>&)>;
    void set_script(Script script);
    // The default reply for a request.
    FakeResponse default_reply(const std::optional<DecipheredRequest>& request);
    // The payloads of the requests so far.
    std::vector<std::string> payloads() const;

private:
    Cloud115TestCipher cipher_;
    mutable std::mutex mutex_;
    std::map<std::string, nlohmann::json> answers_;
    Script script_;
    std::vector<std::string> payloads_;
    FakeHttpServer server_;
};

}  // namespace cloudapi::testing
