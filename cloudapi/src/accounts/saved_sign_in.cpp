/*
 * Carries the sign-in between JSON text, LoginInfo and the user name and password the client
 * holds. At start-up the text is read, parsed and unsealed into the client; saving goes the other
 * way and takes whatever the client holds at that moment, so both values must be set before
 * save_config_file runs. Sealing and opening share the client's settings key and kAccountSalt, so
 * a changed settings key leaves the stored password unreadable. Disk work goes through
 * spawn_blocking, while parsing and cipher work run in the coroutine itself.
 */
#include "accounts/saved_sign_in.hpp"

#include <mutex>
#include <utility>

#include "crypt/password_cipher.hpp"
#include "accounts/file_text.hpp"
#include "kit/atomic_file.hpp"
#include "kit/private_files.hpp"
#include "kit/runtime.hpp"
#include "kit/strict_json.hpp"
#include "kit/utf8.hpp"

namespace cloudapi::accounts {

using crypt::kAccountSalt;
using crypt::password_decrypt_base64;
using crypt::password_encrypt_base64;
using crypt::text_bytes;
using kit::ErrorKind;
using kit::OrderedJson;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::dump_pretty_json;
using kit::fail;
using kit::io_error;
using kit::parse_strict_json;
using kit::read_optional;
using kit::read_required;
using kit::spawn_blocking;
using kit::utf8_lossy;
using kit::write_file_atomically;

namespace {

// Valid JSON that is not an object, such as [] or 5, is refused too, because the callers look up
// keys in the result. The parser's own error is replaced, so callers see one kind of failure.
Result<OrderedJson> read_sign_in_object(std::string_view text) {
    auto value = parse_strict_json(text, ErrorKind::InvalidJsonString);
    if (!value || !value->is_object()) return fail(ErrorKind::InvalidJsonString, std::string(text));
    return value;
}

// A function-local static is built on first use, thread-safely, and is then the same mutex for
// every save in the process.
std::mutex& config_file_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

// Either password may be missing: {"username":"a"} parses here and is turned down later by
// restore_saved_sign_in.
Result<LoginInfo> parse_login_info(std::string_view text) {
    auto value = read_sign_in_object(text);
    if (!value) return fail(value.error());
    auto name = read_required<std::string>(*value, "username");
    auto password = read_optional<std::string>(*value, "password");
    auto sealed = read_optional<std::string>(*value, "password_encrypted");
    // These tests ask whether reading a key failed. An absent optional key is a good result
    // holding an empty optional, and passes.
    if (!name || !password || !sealed) return fail(ErrorKind::InvalidJsonString, std::string(text));
    return LoginInfo{std::move(*name), std::move(*password), std::move(*sealed)};
}

Result<DeviceLoginResponse> parse_device_login_response(std::string_view text) {
    auto value = read_sign_in_object(text);
    if (!value) return fail(value.error());
    auto name = read_required<std::string>(*value, "username_encrypted");
    auto password = read_required<std::string>(*value, "password_encrypted");
    if (!name || !password) return fail(ErrorKind::InvalidJsonString, std::string(text));
    return DeviceLoginResponse{std::move(*name), std::move(*password)};
}

// A plain password in `info` is left out of the text without an error. A missing sealed one is
// written as null, so the key is there in either case.
Result<std::string> serialize_login_info(const LoginInfo& info) {
    OrderedJson out = OrderedJson::object();
    out["username"] = info.username;
    out["password_encrypted"] =
        info.password_encrypted ? OrderedJson(*info.password_encrypted) : OrderedJson(nullptr);
    return dump_pretty_json(out);
}

Result<std::string> encrypt_with_settings_key(const QuilmarClient& client, std::string_view text) {
    return password_encrypt_base64(text_bytes(text), client.settings_key(), kAccountSalt);
}

// The key and salt must stay the same as in encrypt_with_settings_key, or saved files stop
// opening.
Result<std::string> decrypt_saved_password(const QuilmarClient& client, std::string_view text) {
    auto plain = password_decrypt_base64(text, client.settings_key(), kAccountSalt);
    if (!plain) return fail(plain.error());
    return utf8_lossy(std::string(plain->begin(), plain->end()));
}

Task<VoidResult> save_config_file(QuilmarClient& client) {
    const auto name = client.get_account_user_name();
    if (!name) co_return fail(ErrorKind::PermissionDenied, "save config file username is none");
    const auto password = client.get_account_password();
    if (!password) co_return fail(ErrorKind::PermissionDenied, "save config file password is none");
    auto sealed = encrypt_with_settings_key(client, *password);
    LoginInfo info{*name, std::nullopt, sealed ? std::move(*sealed) : std::string()};
    auto text = serialize_login_info(info);
    if (!text) co_return fail(text.error());
    // The closure owns its paths and text, so the blocking work does not touch the client.
    auto write = [dir = client.data_dir(), path = client.config_file_path(),
                  content = std::move(*text)]() -> VoidResult {
        // The folder comes first: on a first start it may not exist yet, and the write needs it.
        if (auto made = kit::make_private_folders(dir); !made) return fail(made.error());
        // Two sign-ins may finish together; their writes must not interleave.
        std::lock_guard lock(config_file_mutex());
        return write_file_atomically(path, content);
    };
    co_return co_await spawn_blocking(std::move(write));
}

// The sealed password is tried before the plain one. If it does not open, its error is dropped and
// the plain one, if there is any, is used instead.
Task<VoidResult> restore_saved_sign_in(QuilmarClient& client) {
    auto read = [path = client.config_file_path()] { return read_text_lossy(path); };
    auto text = co_await spawn_blocking(std::move(read));
    if (!text) co_return fail(text.error());
    auto info = parse_login_info(*text);
    if (!info) co_return fail(info.error());
    // Set before any password is tried, because save_config_file below reads the name back from
    // the client. It stays set even when this ends in "password not found".
    client.set_account_user_name(info->username);
    if (info->password_encrypted) {
        auto password = decrypt_saved_password(client, *info->password_encrypted);
        if (password) {
            client.set_account_password(std::move(*password));
            co_return VoidResult{};
        }
    }
    if (info->password) {
        // Must precede the save, which takes the password from the client. A failed write becomes
        // the result here, although the client already holds both values by then.
        client.set_account_password(*info->password);
        co_return co_await save_config_file(client);
    }
    co_return fail(ErrorKind::InvalidData, "password not found");
}

// The two values open in a fixed order: the API key opens the user name, and that name is the key
// for the password. A failure at either step returns no credentials at all.
Result<DeviceCredentials> decrypt_device_login_response(const QuilmarClient& client,
                                                        const DeviceLoginResponse& response) {
    auto name = password_decrypt_base64(response.username_encrypted, client.api_key(), kAccountSalt);
    if (!name) return fail(name.error());
    DeviceCredentials out;
    out.username = utf8_lossy(std::string(name->begin(), name->end()));
    // The key is the name after its UTF-8 conversion, not the raw decrypted bytes.
    auto password = password_decrypt_base64(response.password_encrypted, out.username, kAccountSalt);
    if (!password) return fail(password.error());
    out.password = utf8_lossy(std::string(password->begin(), password->end()));
    return out;
}

}  // namespace cloudapi::accounts
