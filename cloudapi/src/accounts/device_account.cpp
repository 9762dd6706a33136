/*
 * Obtains the account assigned to this device and signs in with it. The hardware id is sealed and
 * posted, the reply is parsed and decrypted into credentials, and these replace the client's login
 * state before the password sign-in. After that the cloud accounts are restored and the heartbeat
 * is made due; the outcome of the restore is ignored, so the call succeeds once the sign-in has.
 */
#include "accounts/device_account.hpp"

#include <utility>

#include "crypt/password_cipher.hpp"
#include "accounts/restore_accounts.hpp"
#include "accounts/saved_sign_in.hpp"
#include "accounts/service_request.hpp"
#include "accounts/sign_in.hpp"
#include "accounts/heartbeat/heartbeat_client.hpp"

namespace cloudapi::accounts {

using crypt::kAccountSalt;
using crypt::password_encrypt_base64;
using crypt::text_bytes;
using http_client::FormFields;
using http_client::HttpMethod;
using kit::ErrorKind;
using kit::Task;
using kit::VoidResult;
using kit::fail;

Task<VoidResult> fetch_device_account(QuilmarClient& client,
                                      const std::optional<std::string>& manufacturer_id,
                                      const std::optional<std::string>& hardware) {
    if (!manufacturer_id) co_return fail(ErrorKind::InvalidData, "no manufacturer id");
    if (!hardware) co_return fail(ErrorKind::InvalidData, "no machine id");
    auto device_id = password_encrypt_base64(text_bytes(*hardware), client.api_key(), kAccountSalt);
    if (!device_id) co_return fail(device_id.error());
    QuilmarRequest request;
    request.method = HttpMethod::Post;
    request.path = "api/device/get_account";
    // The sealed hardware id stays out of the request log.
    request.form_out_of_logs = true;
    request.form = FormFields{{"device_id_encrypted", std::move(*device_id)},
                              {"manufacturer_id", *manufacturer_id}};
    auto reply = co_await send_with_fallback(client, std::move(request));
    if (!reply) co_return fail(reply.error());
    auto response = parse_device_login_response(*reply);
    if (!response) co_return fail(response.error());
    auto credentials = decrypt_device_login_response(client, *response);
    if (!credentials) co_return fail(credentials.error());
    // The previous login state is dropped only now that new credentials are in hand: a failed
    // request, parse or decryption above leaves it as it was.
    client.clear_login_state();
    client.set_account_user_name(std::move(credentials->username));
    client.set_account_password(std::move(credentials->password));
    auto signed_in = co_await login_with_password(client);
    if (!signed_in) {
        client.clear_login_state();
        co_return signed_in;
    }
    (void)co_await login_and_restore_cloud_apis(client, false);
    // Makes the interval count as run out, so the service hears from the new account without
    // waiting for the rest of it.
    heartbeat::reset_heartbeat_time();
    co_return VoidResult{};
}

}  // namespace cloudapi::accounts
