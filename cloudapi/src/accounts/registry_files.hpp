// Saving the registry of storages to "cloudapidata_local.json" (accounts
// kept on this machine) and "cloudapidata.json" (accounts shared through the
// account service), every account's login record sealed with the account
// password; with no account service configured nobody can ever sign in, so
// the records are sealed with the installation secret instead. Saves run one at a time; each file is replaced in one atomic
// step with mode 0600, so a crash leaves the old or the new file whole.
//
// Records the last restore could not turn into a storage (unknown kind,
// undecodable, failed rebuild) are held back here and written again by
// every save, so that no save drops an account this build cannot serve.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "accounts/cloud_api_records.hpp"
#include "accounts/quilmar_client.hpp"
#include "kit/core_error.hpp"
#include "kit/strict_json.hpp"
#include "kit/task.hpp"

namespace cloudapi::accounts {

using kit::OrderedJson;
using kit::Result;
using kit::Task;
using kit::VoidResult;

// One record kept as it was read, for the file it came from.
struct HeldBackRecord {
    bool local_file = false;
    OrderedJson element;
};

// Replaces the held-back records (the restore calls this).
void set_held_back_records(std::vector<HeldBackRecord> records);
std::vector<HeldBackRecord> held_back_records();

// One record per registered account storage (is_cloud_account), with its
// login record in login_msgpack and an empty login_info_string. The first
// storage that cannot give its login record fails the whole collection.
Result<std::vector<CloudAPIConfig>> collect_cloudapi_configs();

// Fills login_info_string from login_msgpack, sealed with the password.
// GeneralFailure "<context> error login_msgpack is none".
VoidResult seal_login_records(std::vector<CloudAPIConfig>& records, const std::string& password,
                              std::string_view context);

// What seals the registry files: the account password when an account
// service is configured (GeneralFailure "<context> error password is none"
// without a signed-in account), otherwise the installation secret.
Result<std::string> registry_sealing_secret(const QuilmarClient& client, std::string_view context);

// Every opening of a login_info_string of the registry files, the likeliest
// first. With a service configured the account password comes first and the
// installation secret second (a record saved before the service was
// configured: the next save seals it with the password); without one the
// installation secret comes first and a signed-in account's password second.
// The cipher has no integrity check, so a wrong key can still open a record
// (to garbage): a caller that can tell a good opening tries them in turn.
std::vector<std::vector<std::uint8_t>> open_sealed_login_all(const QuilmarClient& client,
                                                             std::string_view text);
// The first opening above; the preferred key's error when none opens it.
Result<std::vector<std::uint8_t>> open_sealed_login(const QuilmarClient& client,
                                                    std::string_view text);
std::optional<std::vector<std::uint8_t>> try_open_sealed_login(const QuilmarClient& client,
                                                               std::string_view text);

// The account password's decryption of a login_info_string.
// PermissionDenied "password is required"; Base64DecodeError; InvalidData.
Result<std::vector<std::uint8_t>> decrypt_with_account_password(const QuilmarClient& client,
                                                                std::string_view text);
std::optional<std::vector<std::uint8_t>> try_decrypt_with_account_password(
    const QuilmarClient& client, std::string_view text);

// Writes both files, sealed with registry_sealing_secret. GeneralFailure
// "save_cloudapi_data_to_local error password is none" (nothing written); the collection's or sealing's error;
// JsonError; Io (then "cloudapidata.json" is not written).
Task<VoidResult> save_cloudapi_data_to_local(QuilmarClient& client);

// The save above; on success, with `mark_upload`, sync_with_cloud on and a
// configured account service, marks the registry for upload.
Task<VoidResult> save_cloudapi_data(QuilmarClient& client, bool mark_upload);

// Makes the registry's save_cloudapi_data(bool) save through this client.
void install_registry_saver(QuilmarClient& client);

}  // namespace cloudapi::accounts
