/*
 * Turns the registered account storages into sealed JSON records and writes them to the two
 * registry files, and opens such sealed records again for the restore. A save picks the sealing
 * secret, waits for its turn, collects the records from the live registry, and then seals and
 * writes one file after the other. The records held back by the last restore live in a
 * process-wide cell and are appended to the file they belong to. The registry itself reaches this
 * code through the saver installed at the end, which also sets the client's upload mark.
 */
#include "accounts/registry_files.hpp"

#include <set>
#include <utility>

#include "crypt/password_cipher.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "settings/install_secret.hpp"
#include "settings/system_settings.hpp"
#include "kit/atomic_file.hpp"
#include "kit/cell.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::accounts {

using crypt::kAccountSalt;
using crypt::password_decrypt_base64;
using crypt::password_encrypt_base64;
using kit::AsyncMutex;
using kit::Cell;
using kit::CoreError;
using kit::ErrorKind;
using kit::OrderedJson;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::dump_pretty_json;
using kit::fail;
using kit::spawn_blocking;
using kit::write_file_atomically;
using settings::get_sync_with_cloud;
using settings::load_or_create_install_secret;
using vfs::provider::cloud_api_registry;
using vfs::provider::save_cloudapi_data;
using vfs::provider::set_registry_saver;

namespace {

Cell<std::vector<HeldBackRecord>>& held_back_cell() {
    static Cell<std::vector<HeldBackRecord>> cell;
    return cell;
}

// Shared by the whole process, so saves queue up here even if they were started through different
// client objects.
AsyncMutex& save_lock() {
    static AsyncMutex lock;
    return lock;
}

using Key = std::pair<std::string, std::string>;

// The pair of storage kind and user name that identifies an account. It is absent when the element
// has no login_info object or either value is not a string; file_text cannot match such an element
// to a registered account and so keeps it.
std::optional<Key> key_of(const OrderedJson& element) {
    if (!element.is_object()) return std::nullopt;
    const auto login = element.find("login_info");
    if (login == element.end() || !login->is_object()) return std::nullopt;
    const auto name = login->find("name");
    const auto user = login->find("username");
    if (name == login->end() || user == login->end() || !name->is_string() || !user->is_string()) {
        return std::nullopt;
    }
    return Key(name->get<std::string>(), user->get<std::string>());
}

// The file text: the records, then the held-back records of that file whose
// account is not registered again meanwhile.
Result<std::string> file_text(const std::vector<CloudAPIConfig>& records,
                              const std::vector<HeldBackRecord>& held_back, bool local_file) {
    auto list = cloud_api_configs_to_json(records);
    if (!list) return fail(list.error());
    // The registered accounts' keys. If the account (K, u) was held back and has been registered
    // again since, only the live record is written; appending the old one too would put the
    // account in the file twice.
    std::set<Key> present;
    for (const auto& record : records) present.emplace(record.login_info.name, record.login_info.username);
    for (const auto& kept : held_back) {
        // Each held-back record returns only to the file it came from; the save calls this once
        // for each file.
        if (kept.local_file != local_file) continue;
        const auto key = key_of(kept.element);
        if (key && present.contains(*key)) continue;
        list->push_back(kept.element);
    }
    return dump_pretty_json(*list);
}

// Path and text are taken by value and moved into the closure, so the blocking write depends on
// nothing the caller owns.
Task<VoidResult> write_registry_file(std::filesystem::path path, std::string text) {
    auto write = [path = std::move(path), text = std::move(text)] {
        return write_file_atomically(path, text);
    };
    co_return co_await spawn_blocking(std::move(write));
}

}  // namespace

void set_held_back_records(std::vector<HeldBackRecord> records) {
    held_back_cell().set(std::move(records));
}

std::vector<HeldBackRecord> held_back_records() {
    return held_back_cell().get();
}

Result<std::vector<CloudAPIConfig>> collect_cloudapi_configs() {
    const auto registered = cloud_api_registry().all();
    std::vector<CloudAPIConfig> records;
    records.reserve(registered.size());
    for (const auto& entry : registered) {
        const auto& storage = entry.storage;
        // Storages that are not cloud accounts have no place in the registry files and are left
        // out without an error.
        if (!storage->is_cloud_account()) continue;
        auto login = storage->save_to_messagepack();
        if (!login) return fail(login.error());
        CloudAPIConfig record;
        record.dir_name = entry.dir_name->get();
        record.login_info.name = storage->api_name();
        record.login_info.username = storage->api_user();
        record.login_info.login_msgpack = std::move(*login);
        // The flag is the reverse of the storage's answer: a storage that skips the account sync
        // gives sync_to_cloud = false and so lands in the local file.
        record.sync_to_cloud = !storage->skip_account_sync();
        record.downloader_config = storage->downloader_config();
        records.push_back(std::move(record));
    }
    return records;
}

// Seals the records in place and stops at the first failure. The records before it then already
// carry their sealed string, so after an error the caller must not use the list.
VoidResult seal_login_records(std::vector<CloudAPIConfig>& records, const std::string& password,
                              std::string_view context) {
    for (auto& record : records) {
        if (!record.login_info.login_msgpack) {
            return fail(ErrorKind::GeneralFailure, std::string(context) + " error login_msgpack is none");
        }
        auto sealed = password_encrypt_base64(*record.login_info.login_msgpack, password, kAccountSalt);
        if (!sealed) return fail(sealed.error());
        record.login_info.login_info_string = std::move(*sealed);
    }
    return {};
}

// The choice depends on whether a service is configured, not on whether somebody is signed in.
// With a service and no password this fails instead of falling back to the installation secret.
Result<std::string> registry_sealing_secret(const QuilmarClient& client, std::string_view context) {
    if (!client.service_configured()) return load_or_create_install_secret(client.data_dir());
    auto password = client.get_account_password();
    if (!password) return fail(ErrorKind::GeneralFailure, std::string(context) + " error password is none");
    return std::move(*password);
}

namespace {

// The keys that may have sealed a registry record, the likeliest first.
std::vector<Result<std::string>> sealing_keys(const QuilmarClient& client) {
    std::vector<Result<std::string>> keys;
    auto password = client.get_account_password();
    // A missing password is kept as an error entry. With a service configured it stays first in
    // the list, so open_sealed_login reports "password is required" if the installation secret
    // does not open the record either. Without a service it is left out.
    Result<std::string> by_password = fail(ErrorKind::PermissionDenied, "password is required");
    if (password) by_password = std::move(*password);
    if (client.service_configured()) {
        keys.push_back(std::move(by_password));
        keys.push_back(load_or_create_install_secret(client.data_dir()));
    } else {
        keys.push_back(load_or_create_install_secret(client.data_dir()));
        if (by_password) keys.push_back(std::move(by_password));
    }
    return keys;
}

}  // namespace

std::vector<std::vector<std::uint8_t>> open_sealed_login_all(const QuilmarClient& client,
                                                             std::string_view text) {
    std::vector<std::vector<std::uint8_t>> openings;
    for (const auto& key : sealing_keys(client)) {
        if (!key) continue;
        auto plain = password_decrypt_base64(text, *key, kAccountSalt);
        if (plain) openings.push_back(std::move(*plain));
    }
    return openings;
}

// Stops at the first key that opens the text, without judging whether the result makes sense. Both
// branches of sealing_keys give at least one entry, and each entry that does not return leaves an
// error, so first_error is set when the loop ends.
Result<std::vector<std::uint8_t>> open_sealed_login(const QuilmarClient& client,
                                                    std::string_view text) {
    auto keys = sealing_keys(client);
    std::optional<CoreError> first_error;
    for (auto& key : keys) {
        if (!key) {
            if (!first_error) first_error = key.error();
            continue;
        }
        auto plain = password_decrypt_base64(text, *key, kAccountSalt);
        if (plain) return plain;
        if (!first_error) first_error = plain.error();
    }
    return fail(*first_error);
}

std::optional<std::vector<std::uint8_t>> try_open_sealed_login(const QuilmarClient& client,
                                                               std::string_view text) {
    auto plain = open_sealed_login(client, text);
    if (!plain) return std::nullopt;
    return std::move(*plain);
}

Result<std::vector<std::uint8_t>> decrypt_with_account_password(const QuilmarClient& client,
                                                                std::string_view text) {
    const auto password = client.get_account_password();
    if (!password) return fail(ErrorKind::PermissionDenied, "password is required");
    return password_decrypt_base64(text, *password, kAccountSalt);
}

std::optional<std::vector<std::uint8_t>> try_decrypt_with_account_password(
    const QuilmarClient& client, std::string_view text) {
    auto plain = decrypt_with_account_password(client, text);
    if (!plain) return std::nullopt;
    return std::move(*plain);
}

Task<VoidResult> save_cloudapi_data_to_local(QuilmarClient& client) {
    // The secret is fetched before the lock is taken, so a save without a password ends at once
    // and does not wait for the others.
    const auto password = registry_sealing_secret(client, "save_cloudapi_data_to_local");
    if (!password) co_return fail(password.error());
    // One save at a time, each with the registry as it is when its turn comes.
    auto guard = co_await save_lock().lock();
    auto records = collect_cloudapi_configs();
    if (!records) co_return fail(records.error());
    const auto held_back = held_back_records();
    for (const bool local_file : {true, false}) {
        std::vector<CloudAPIConfig> part;
        for (const auto& record : *records) {
            // Picks the records of this pass. In the first pass local_file is true, so a record
            // with sync_to_cloud = false matches (false != true) and a shared one does not; the
            // second pass takes exactly the rest. No record is in both files or in neither.
            if (record.sync_to_cloud != local_file) part.push_back(record);
        }
        auto sealed = seal_login_records(part, *password, "save_cloudapi_data_to_local");
        if (!sealed) co_return fail(sealed.error());
        // Called even when the part is empty: the file is then rewritten with just its held-back
        // records, which is how an account removed from the registry also leaves the file.
        auto text = file_text(part, held_back, local_file);
        if (!text) co_return fail(text.error());
        auto path = local_file ? client.cloudapidata_local_path() : client.cloudapidata_path();
        auto written = co_await write_registry_file(std::move(path), std::move(*text));
        if (!written) co_return written;
    }
    co_return VoidResult{};
}

Task<VoidResult> save_cloudapi_data(QuilmarClient& client, bool mark_upload) {
    auto saved = co_await save_cloudapi_data_to_local(client);
    if (!saved) co_return saved;
    // Without a configured service there is nobody to upload to.
    if (mark_upload && get_sync_with_cloud() && client.service_configured()) {
        // The save's own lock was released when the save returned, so the wait for a running
        // upload here does not hold up other saves.
        auto guard = co_await client.upload_lock().lock();
        client.upload_needed() = true;
    }
    co_return VoidResult{};
}

void install_registry_saver(QuilmarClient& client) {
    // The saver keeps a reference to the client, so the client must outlive every save the
    // registry may still start.
    set_registry_saver([&client](bool mark_upload) { return save_cloudapi_data(client, mark_upload); });
}

}  // namespace cloudapi::accounts
