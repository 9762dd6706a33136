/*
 * Turns account API calls into HTTP requests to the account service and mirrors accepted changes
 * in the local sign-in. A handler builds its form, wraps it with service_request and passes it to
 * send, or to send_as_user when the signed-in user's token is needed. The handlers share the
 * client from quilmar_client, which holds the user name, the password and the login state, and the
 * store of API tokens. Local state changes after the service has accepted a request, so a refused
 * request leaves the sign-in as it was. Changing the password, changing the address and resetting
 * the account all end by revoking every API token.
 */
#include "grpc_server/handlers/account_management_handlers.hpp"

#include <array>

#include <string>
#include <utility>
#include <vector>

#include "accounts/account_status.hpp"
#include "accounts/cloud_api_records.hpp"
#include "accounts/heartbeat_target.hpp"
#include "accounts/held_back_sharing.hpp"
#include "accounts/logout.hpp"
#include "crypt/password_cipher.hpp"
#include "accounts/registry_files.hpp"
#include "accounts/saved_sign_in.hpp"
#include "accounts/service_request.hpp"
#include "accounts/sign_in.hpp"
#include "grpc_server/handler_support.hpp"
#include "settings/system_settings.hpp"
#include "grpc_server/access/token_store.hpp"
#include "kit/utf8.hpp"
#include "kit/secret_compare.hpp"

namespace cloudapi::grpc_server::handlers {

using accounts::CloudAPIConfig;
using accounts::HeldBackRecord;
using accounts::QuilmarRequest;
using accounts::collect_cloudapi_configs;
using accounts::encode_path_segment;
using accounts::get_access_token;
using accounts::get_account_status;
using accounts::heartbeat_target;
using accounts::held_back_records;
using accounts::is_account_logged_in;
using accounts::logout_by_user;
using accounts::quilmar_client;
using accounts::reseal_held_back_records;
using accounts::save_cloudapi_data;
using accounts::save_config_file;
using accounts::seal_login_records;
using accounts::send_with_fallback;
using accounts::service_account_list_text;
using accounts::set_held_back_records;
using crypt::md5_hex;
using crypt::text_bytes;
using access::revoke_all_tokens;
using access::token_store;
using http_client::FormFields;
using http_client::HttpMethod;
using kit::CoreError;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::fail;
using kit::secrets_equal;
using kit::utf8_lossy;
using settings::get_sync_with_cloud;

namespace {

// Registration, password change and reset put this digest in their forms, so the password as typed
// is not what those forms carry.
std::string password_digest(std::string_view password) { return md5_hex(text_bytes(password), true); }

// Callers wrap this in reply_with, so a refusal reaches the client as an ordinary reply with
// success false and a message, not through failed().
tavrin::FileOperationResult refused(std::string message) {
    tavrin::FileOperationResult result;
    result.set_success(false);
    result.set_error_message(std::move(message));
    return result;
}

// Built outside the coroutines: g++ 12 miscompiles string literals in
// aggregate initialisers inside a co_await expression.
QuilmarRequest service_request(HttpMethod method, std::string path, std::optional<FormFields> form = {},
                               bool form_out_of_logs = false) {
    QuilmarRequest request;
    request.method = method;
    request.path = std::move(path);
    request.form = std::move(form);
    request.form_out_of_logs = form_out_of_logs;
    return request;
}

// The user name doubles as the e-mail address, and the digest fills both password fields, so the
// confirmation matches by construction.
FormFields register_form(const std::string& user_name, const std::string& digest) {
    return {{"userName", user_name}, {"password", digest}, {"confirmPassword", digest},
            {"email", user_name},    {"description", ""}};
}

// new_data carries the account list sealed under the new password, so the password and the records
// that depend on it change in one request.
FormFields password_form(const std::string& user_name, const std::string& digest, const std::string& new_data) {
    return {{"username", user_name}, {"password", digest}, {"confirmPassword", digest}, {"new_data", new_data}};
}

FormFields one_field(const char* name, const std::string& value) { return {{name, value}}; }

FormFields reset_form(const std::string& code, const std::string& digest) {
    return {{"reset_code", code}, {"new_password", digest}};
}

// Adds no token, which lets registration and the reset calls work while nobody is signed in.
Task<Result<std::string>> send(QuilmarRequest request) {
    co_return co_await send_with_fallback(quilmar_client(), std::move(request));
}

// A request carrying the signed-in user's token.
Task<Result<std::string>> send_as_user(QuilmarRequest request) {
    // The login state is checked before a token is asked for, and a failed token fetch returns its
    // error, so nothing is sent without a bearer token.
    auto& client = quilmar_client();
    if (!client.is_logged_in()) co_return fail(ErrorKind::PermissionDenied, "not logged in");
    auto token = co_await get_access_token(client);
    if (!token) co_return fail(token.error());
    request.bearer_token = std::move(*token);
    co_return co_await send(std::move(request));
}

// Ends the account sign-in first, then revokes every API token, including the one the current
// caller may be using. Later calls that need a token must obtain a new one.
Task<void> sign_out_everywhere() {
    co_await logout_by_user(quilmar_client(), heartbeat_target());
    revoke_all_tokens();
}

// Creates the account at the service only: the client's stored user name, password and login state
// are not touched, so a separate Login call must follow.
Task<CallResult> register_account(CallRequest call) {
    const auto& request = request_of<tavrin::UserRegisterRequest>(call);
    const std::string digest = password_digest(request.password());
    auto message = service_request(HttpMethod::Post, "api/account", register_form(request.user_name(), digest));
    auto sent = co_await send(std::move(message));
    if (!sent) co_return failed(sent.error());
    co_return reply_with(operation_succeeded());
}

Task<CallResult> logout(CallRequest call) {
    const auto& request = request_of<tavrin::UserLogoutRequest>(call);
    // The flag picks the scope: set, the whole service signs out of the account; unset, only the
    // caller's own API token is revoked and the account stays signed in.
    if (request.logout_from_quilmar()) {
        co_await sign_out_everywhere();
    } else if (const auto header = call.metadata.get("authorization")) {
        const std::string value = utf8_lossy(*header);
        // Cuts off the first seven characters, the length of "Bearer ", so "Bearer abc" revokes
        // "abc". A value of seven characters or fewer has no token after the prefix and is
        // skipped, and the call still succeeds.
        if (value.size() > 7) token_store().revoke_token(std::string_view(value).substr(7));
    }
    co_return reply_with(operation_succeeded());
}

Task<CallResult> change_password(CallRequest call) {
    const auto& request = request_of<tavrin::ChangePasswordRequest>(call);
    auto& client = quilmar_client();
    // The old password is checked here against the stored one, before any request goes out.
    // Without a stored password there is nothing to compare, and the call is refused as not logged
    // in.
    const auto stored = client.get_account_password();
    if (!stored) co_return reply_with(refused("not login"));
    if (!secrets_equal(request.old_password(), *stored)) co_return reply_with(refused("invalid old password"));

    // The records the restore held back are sealed again too, and the
    // shared ones go to the service with the others: its copy must not lose
    // them, nor keep them under the old password.
    auto held_back = reseal_held_back_records(held_back_records(), *stored, request.new_password());
    // With syncing off both lists stay empty, and the request below still carries the list text
    // built from them.
    std::vector<CloudAPIConfig> shared;
    std::vector<HeldBackRecord> shared_held_back;
    if (get_sync_with_cloud()) {
        // Copied, not moved: held_back itself is needed again once the service has accepted the
        // change.
        shared_held_back = held_back;
        auto records = collect_cloudapi_configs();
        if (!records) co_return failed(records.error());
        // Sealing comes before the loop because the loop moves records out. All collected records
        // are sealed, but only those marked sync_to_cloud are shared, and without their downloader
        // settings. Of three records with one unmarked, two are sent.
        auto sealed = seal_login_records(*records, request.new_password(), "change_password");
        if (!sealed) co_return failed(sealed.error());
        for (auto& record : *records) {
            if (!record.sync_to_cloud) continue;
            record.downloader_config.reset();
            shared.push_back(std::move(record));
        }
    }
    auto new_data = service_account_list_text(shared, shared_held_back);
    if (!new_data) co_return failed(new_data.error());
    const auto user_name = client.get_account_user_name();
    if (!user_name) {
        co_return failed(CoreError(ErrorKind::PermissionDenied, "username and password are required"));
    }
    const std::string digest = password_digest(request.new_password());
    auto message = service_request(HttpMethod::Patch, "api/user/password",
                                   password_form(*user_name, digest, *new_data), true);
    auto sent = co_await send_as_user(std::move(message));
    if (!sent) co_return failed(sent.error());

    // From here on the service has accepted the new password. The failures above return earlier,
    // so the client keeps the old password and the old held-back records together. Both are
    // replaced before the saves, which work from the client's current state.
    client.set_account_password(request.new_password());
    set_held_back_records(std::move(held_back));
    if (auto saved = co_await save_cloudapi_data(client, false); !saved) co_return failed(saved.error());
    if (auto saved = co_await save_config_file(client); !saved) co_return failed(saved.error());
    // Tokens handed out under the old password stop working, so API clients have to authenticate
    // again.
    revoke_all_tokens();
    co_return reply_with(operation_succeeded());
}

Task<CallResult> change_email(CallRequest call) {
    const auto& request = request_of<tavrin::ChangeEmailRequest>(call);
    auto& client = quilmar_client();
    // Two separate conditions with different errors: no account is signed in at all, or the client
    // itself has no live login.
    if (!is_account_logged_in()) co_return std::unexpected(Status{StatusCode::Internal, "Quilmar not login", {}});
    if (!client.is_logged_in()) co_return failed(CoreError(ErrorKind::AddrNotAvailable, "not login"));
    if (request.password().empty()) {
        co_return failed(CoreError(ErrorKind::PermissionDenied, "password is empty"));
    }
    const auto stored = client.get_account_password();
    // A missing stored password gets the same answer as a mismatch.
    if (!stored || !secrets_equal(request.password(), *stored)) {
        co_return failed(CoreError(ErrorKind::PermissionDenied, "password is wrong"));
    }
    auto message = service_request(HttpMethod::Post, "api/user/change_user_name_and_email",
                                   one_field("email", request.new_email()));
    auto sent = co_await send_as_user(std::move(message));
    if (!sent) co_return failed(sent.error());
    // The endpoint changes the user name together with the address, so the sign-in held here under
    // the old name is dropped, and the user signs in again.
    co_await sign_out_everywhere();
    co_return reply_with(google::protobuf::Empty());
}

Task<CallResult> send_confirm_email(CallRequest) {
    auto sent = co_await send_as_user(service_request(HttpMethod::Get, "api/user/send_activate_email"));
    if (!sent) co_return failed(sent.error());
    co_return reply_with(google::protobuf::Empty());
}

Task<CallResult> confirm_email(CallRequest call) {
    const auto& request = request_of<tavrin::ConfirmEmailRequest>(call);
    auto sent = co_await send_as_user(
        service_request(HttpMethod::Get, "api/user/confirm_email/" + encode_path_segment(request.confirm_code())));
    if (!sent) co_return failed(sent.error());
    // Asks the service for the status again after the confirmation. If that query fails the call
    // reports an error, although the address has already been confirmed.
    auto status = co_await get_account_status(quilmar_client(), heartbeat_target());
    if (!status) co_return failed(status.error());
    co_return reply_with(google::protobuf::Empty());
}

Task<CallResult> send_reset_account_email(CallRequest call) {
    const auto& request = request_of<tavrin::SendResetAccountEmailRequest>(call);
    // Goes out without a user token, since whoever asks for a reset may be unable to sign in. The
    // address is encoded because it becomes part of the path.
    auto sent = co_await send(
        service_request(HttpMethod::Get, "api/user/send_reset_account_email/" + encode_path_segment(request.email())));
    if (!sent) co_return failed(sent.error());
    co_return reply_with(google::protobuf::Empty());
}

Task<CallResult> reset_account(CallRequest call) {
    const auto& request = request_of<tavrin::ResetAccountRequest>(call);
    // The reset code stands in for a token and an old password here, and the new password goes out
    // as its digest.
    auto message = service_request(HttpMethod::Post, "api/reset_account",
                                   reset_form(request.reset_code(), password_digest(request.new_password())));
    auto sent = co_await send(std::move(message));
    if (!sent) co_return failed(sent.error());
    // Only a reset the service accepted signs this device out: a caller
    // with a wrong code must not be able to remove the user's accounts.
    co_await sign_out_everywhere();
    co_return reply_with(google::protobuf::Empty());
}

}  // namespace

void register_account_management_handlers(Service& service) {
    service.add_unary("Register", register_account);
    service.add_unary("Logout", logout);
    service.add_unary("ChangePassword", change_password);
    service.add_unary("ChangeEmail", change_email);
    service.add_unary("SendConfirmEmail", send_confirm_email);
    service.add_unary("ConfirmEmail", confirm_email);
    service.add_unary("SendResetAccountEmail", send_reset_account_email);
    service.add_unary("ResetAccount", reset_account);
}

}  // namespace cloudapi::grpc_server::handlers
