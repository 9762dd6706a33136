/*
 * Brings the registry of storages and the virtual tree in line with the account records of the
 * service and of the two registry files. The sign-in step comes first, then the lists are read and
 * merged, and each record is matched with the registry by its storage kind and user name. Registry
 * changes happen at once, while changes to the tree are gathered in work lists and carried out
 * afterwards. Records that cannot become a storage are held back, and they must be handed over
 * before the closing save, which writes them again.
 */
#include "accounts/restore_accounts.hpp"

#include <algorithm>
#include <utility>

#include "accounts/account_builders.hpp"
#include "accounts/account_registration.hpp"
#include "accounts/account_status.hpp"
#include "accounts/file_text.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "vfs/fs_ops.hpp"
#include "kit/logging/logging.hpp"
#include "settings/system_settings.hpp"
#include "kit/atomic_file.hpp"
#include "kit/runtime.hpp"
#include "kit/vpath.hpp"
#include "accounts/log_target.hpp"

namespace cloudapi::accounts {

using kit::CoreError;
using kit::ErrorKind;
using kit::OrderedJson;
using kit::Result;
using kit::Task;
using kit::VPath;
using kit::VoidResult;
using kit::fail;
using kit::is_safe_path_component;
using kit::set_aside_bad_file;
using kit::spawn_blocking;
using settings::get_sync_with_cloud;
using vfs::create_dir_with_api;
using vfs::remove_api_entry;
using vfs::provider::RegisteredStorage;
using vfs::provider::cloud_api_registry;
using vfs::provider::prune_cloud_api_registry;

namespace {


// What one file gave: the records that could be decoded, and the text of the elements that could
// not, which the restore later holds back.
struct FileRecords {
    std::vector<CloudAPIConfig> records;
    std::vector<std::string> unreadable;
};

// A missing file holds no accounts. A file that is not a JSON array at all
// is set aside before the end-of-restore save replaces it.
FileRecords read_registry_file(const std::filesystem::path& path) {
    // With the error code the check does not throw; a path that cannot be examined counts as a
    // missing file.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return {};
    auto text = read_text_lossy(path);
    if (!text) {
        TV_WARN(kTarget, "read {} error: {}", path.string(), text.error().display());
        return {};
    }
    auto parsed = parse_cloudapi_data_lenient(*text);
    if (!parsed) {
        TV_WARN(kTarget, "{} is not a list of accounts, set aside", path.string());
        set_aside_bad_file(path);
        return {};
    }
    return {std::move(parsed->records), std::move(parsed->unreadable)};
}

// The account's folder: one leading "/" of dir_name dropped, the rest one
// safe path component.
std::optional<std::string> folder_path_of(const CloudAPIConfig& record) {
    // Both "Drive" and "/Drive" become "/Drive". Only one slash is dropped, so for "//Drive" the
    // check sees "/Drive".
    std::string_view name = record.dir_name;
    if (name.starts_with('/')) name.remove_prefix(1);
    if (!is_safe_path_component(name)) return std::nullopt;
    return "/" + std::string(name);
}

// The JSON form of a single record, made by converting a list of one. It is null when the
// conversion fails, and hold_back then leaves the record out after its warning.
OrderedJson element_of(const CloudAPIConfig& record) {
    auto list = cloud_api_configs_to_json({record});
    return list ? (*list)[0] : OrderedJson();
}

void hold_back(std::vector<HeldBackRecord>& held_back, const CloudAPIConfig& record,
               std::string_view reason) {
    TV_WARN(kTarget, "account {} ({}) is not restored and stays in the registry files: {}",
            record.dir_name, record.login_info.name, reason);
    auto element = element_of(record);
    // The flag is inverted here: a record that is not synced belongs to the local file, so the
    // next save returns it there.
    if (!element.is_null()) held_back.push_back({!record.sync_to_cloud, std::move(element)});
}

// Tree changes gathered while the records are applied, since those steps are plain functions and
// the tree calls must be awaited. rename and rename_storage run in parallel: entry i of one
// belongs to entry i of the other, so both must be extended together.
struct WorkLists {
    std::vector<std::string> remove;
    std::vector<std::pair<std::string, std::string>> rename;
    std::vector<vfs::provider::SharedProvider> rename_storage;
    std::vector<std::pair<std::string, vfs::provider::SharedProvider>> create;
};

// Whether a registered storage already holds exactly this record's login data.
Result<bool> same_login(const QuilmarClient& client, const RegisteredStorage& entry,
                        const CloudAPIConfig& record) {
    auto live = entry.storage->save_to_messagepack();
    if (!live) return fail(live.error());
    auto saved = open_sealed_login(client, record.login_info.login_info_string);
    if (!saved) return fail(saved.error());
    return *live == *saved;
}

void apply_to_registered(const QuilmarClient& client, const CloudAPIConfig& record,
                         const std::string& folder, const RegisteredStorage& entry,
                         WorkLists& work, std::vector<HeldBackRecord>& held_back) {
    const std::string old_folder = entry.dir_name->get();
    // With the folder unchanged, equal login data means there is nothing to do, and the running
    // storage keeps its state. If the comparison itself fails, the storage is kept as well,
    // because a working account is worth more than a record that cannot be read.
    if (VPath(old_folder) == VPath(folder)) {
        auto same = same_login(client, entry, record);
        if (!same) {
            TV_WARN(kTarget, "account {} kept as it runs: {}", folder, same.error().display());
            return;
        }
        if (*same) return;
    }
    if (entry.storage->supports_login_reload()) {
        auto login = try_open_sealed_login(client, record.login_info.login_info_string);
        if (!login) {
            work.remove.push_back(old_folder);
            return;
        }
        auto loaded = entry.storage->load_from_messagepack(*login);
        if (!loaded) TV_WARN(kTarget, "reload of account {} error: {}", folder, loaded.error().display());
        return;
    }
    // Two kinds of failure are told apart below. An error means that the data opened but the
    // builder refused it: the running storage stays registered. An empty pointer means that
    // nothing could be built from the record at all: the storage leaves the registry and the tree.
    auto built = create_cloud_api_from_config(client, record);
    if (!built) {
        hold_back(held_back, record, built.error().display());
        return;
    }
    auto& registry = cloud_api_registry();
    if (!*built) {
        registry.remove(record.login_info.name, record.login_info.username);
        work.remove.push_back(old_folder);
        hold_back(held_back, record, "its login data does not open");
        return;
    }
    const auto storage = std::move(*built);
    // The storage, its background task and its folder name change inside one registry update. The
    // task is restarted because the old one was started for the storage that is being replaced.
    registry.update(record.login_info.name, record.login_info.username, [&](RegisteredStorage& live) {
        live.storage = storage;
        restart_account_task(live, storage);
        if (VPath(old_folder) != VPath(folder)) live.dir_name->set(folder);
    });
    if (VPath(old_folder) != VPath(folder)) {
        work.rename.emplace_back(old_folder, folder);
        work.rename_storage.push_back(storage);
    }
}

// Handles a record whose kind and user name are not in the registry. Every refusal holds the
// record back, so the account stays in the files even though it is not running.
void apply_new(const QuilmarClient& client, const CloudAPIConfig& record, const std::string& folder,
               WorkLists& work, std::vector<HeldBackRecord>& held_back) {
    // Asked separately, because create_cloud_api_from_config answers an unknown kind and an
    // unopened login with the same empty pointer, and the warning should name the right reason.
    if (!find_account_builder(record.login_info.name)) {
        hold_back(held_back, record, "no storage of this kind in this build");
        return;
    }
    auto built = create_cloud_api_from_config(client, record);
    if (!built) {
        hold_back(held_back, record, built.error().display());
        return;
    }
    if (!*built) {
        hold_back(held_back, record, "its login data does not open");
        return;
    }
    const auto storage = std::move(*built);
    auto& registry = cloud_api_registry();
    // Uses the name and user the built storage reports, which need not be those of the record that
    // was looked up. An entry already registered under that pair is replaced instead of doubled.
    registry.remove(storage->api_name(), storage->api_user());
    registry.insert(storage, folder);
    if (const auto entry = registry.find(storage->api_name(), storage->api_user())) {
        entry->task->set(start_account_task(storage));
    }
    work.create.emplace_back(folder, storage);
}

// Parent path and name of an account folder.
Result<std::pair<std::string, std::string>> split_folder(const std::string& folder,
                                                         std::string_view operation) {
    const VPath path(folder);
    if (path.is_root()) {
        return fail(ErrorKind::NotFound,
                    std::string(operation) + " " + folder + " error: parent path not found");
    }
    return std::pair(path.parent().str(), std::string(path.file_name()));
}

// Accounts the service's list must not bring in: those marked as not synced and, whatever their
// flag says, those of the kind "LocalFsAPI".
bool is_local_only_kind(const CloudAPIConfig& record) {
    return !record.sync_to_cloud || record.login_info.name == "LocalFsAPI";
}

}  // namespace

// Three outcomes: a storage; an empty pointer when the kind has no builder or no key opens the
// login data; an error when there were openings but the builder refused each of them. Callers must
// check for the empty pointer before using the result.
Result<vfs::provider::SharedProvider> create_cloud_api_from_config(const QuilmarClient& client,
                                                         const CloudAPIConfig& record) {
    const auto builder = find_account_builder(record.login_info.name);
    if (!builder) return vfs::provider::SharedProvider();
    const auto openings = open_sealed_login_all(client, record.login_info.login_info_string);
    if (openings.empty()) return vfs::provider::SharedProvider();
    // A wrong key may open a record to garbage that the builder refuses:
    // the next opening may be the right one.
    std::optional<CoreError> first_error;
    for (const auto& login : openings) {
        auto storage = (*builder)(login, record);
        if (!storage) {
            if (!first_error) first_error = storage.error();
            continue;
        }
        if (record.downloader_config) (*storage)->set_downloader_config(*record.downloader_config);
        return storage;
    }
    // The list of openings was not empty and each refused one left the loop running, so the first
    // error is set here. It belongs to the likeliest key.
    return fail(*first_error);
}

// A null server means that there is no usable answer, and the files alone decide. A non-null one
// replaces the synced accounts of the files, even when it is empty. With shared A, local B (not
// synced) and server C the result is C, B; with no server it is A, B.
std::vector<CloudAPIConfig> merge_account_lists(const std::vector<CloudAPIConfig>& shared_file,
                                                const std::vector<CloudAPIConfig>& local_file,
                                                const std::vector<CloudAPIConfig>* server) {
    std::vector<CloudAPIConfig> merged;
    if (!server) {
        merged = shared_file;
        merged.insert(merged.end(), local_file.begin(), local_file.end());
        return merged;
    }
    std::vector<const CloudAPIConfig*> file_records;
    for (const auto& record : shared_file) file_records.push_back(&record);
    for (const auto& record : local_file) file_records.push_back(&record);
    for (auto record : *server) {
        if (is_local_only_kind(record)) {
            TV_WARN(kTarget, "the account list of the service holds the local-only account {} ({}), left out",
                    record.dir_name, record.login_info.name);
            continue;
        }
        // The downloader settings are taken from this machine's record with the same folder name,
        // the shared file being searched first. They replace the service's value even when the
        // file's record has none.
        const auto same_dir = std::find_if(file_records.begin(), file_records.end(),
                                           [&](const auto* file) { return file->dir_name == record.dir_name; });
        if (same_dir != file_records.end()) record.downloader_config = (*same_dir)->downloader_config;
        merged.push_back(std::move(record));
    }
    for (const auto* record : file_records) {
        if (!record->sync_to_cloud) merged.push_back(*record);
    }
    return merged;
}

Task<VoidResult> restore_cloud_apis(const QuilmarClient& client,
                                    const std::vector<CloudAPIConfig>& records,
                                    std::vector<HeldBackRecord>& held_back) {
    // Built from all records, including those refused further down, so pruning only drops accounts
    // that no record mentions. It comes before the records are applied, and the folders it frees
    // are added to the removal list.
    std::vector<std::pair<std::string, std::string>> keep;
    for (const auto& record : records) keep.emplace_back(record.login_info.name, record.login_info.username);
    WorkLists work;
    prune_cloud_api_registry(keep, work.remove);

    for (const auto& record : records) {
        const auto folder = folder_path_of(record);
        if (!folder) {
            hold_back(held_back, record, "its folder name is not one safe path component");
            continue;
        }
        const auto entry = cloud_api_registry().find(record.login_info.name, record.login_info.username);
        if (entry) {
            apply_to_registered(client, record, *folder, *entry, work, held_back);
        } else {
            apply_new(client, record, *folder, work, held_back);
        }
    }

    // Removals come before creations. If an old account leaves "/Drive" and a new one takes the
    // same folder, the reverse order would delete the entry that was just created.
    for (const auto& folder : work.remove) {
        auto parts = split_folder(folder, "delete");
        if (!parts) co_return fail(parts.error());
        co_await remove_api_entry(parts->first, parts->second);
    }
    for (std::size_t i = 0; i < work.rename.size(); ++i) {
        auto parts = split_folder(work.rename[i].first, "rename");
        if (!parts) co_return fail(parts.error());
        // A rename is carried out as a removal of the old entry and a creation under the new
        // folder with the storage of the same index.
        co_await remove_api_entry(parts->first, parts->second);
        (void)co_await create_dir_with_api(work.rename[i].second, work.rename_storage[i]);
    }
    // The first creation that fails ends the restore with its error, and the caller then returns
    // before its closing save.
    for (auto& [folder, storage] : work.create) {
        auto created = co_await create_dir_with_api(folder, storage);
        if (!created) co_return fail(created.error());
    }
    co_return VoidResult{};
}

Task<VoidResult> login_and_restore_cloud_apis(QuilmarClient& client, bool fail_on_error) {
    // With fail_on_error a failed status check ends the restore before any file is read. Otherwise
    // it is only logged, and the restore goes on with what it can get.
    auto status = co_await get_account_status(client, heartbeat_target());
    if (!status) {
        if (fail_on_error) co_return fail(status.error());
        TV_INFO(kTarget, "restore without the account service: {}", status.error().display());
    }

    // Stays unset when syncing is off, the request fails or the reply cannot be parsed. That
    // differs from a list that is set but empty, which says that the service holds no accounts.
    std::optional<LenientRecords> server;
    if (get_sync_with_cloud()) {
        auto reply = co_await get_user_info(client);
        if (!reply && fail_on_error) co_return fail(reply.error());
        if (reply) {
            auto info = parse_user_info(*reply);
            if (info && info->Data) {
                auto list = parse_cloudapi_data_lenient(*info->Data);
                if (list) server = std::move(*list);
            }
        }
    }

    auto read_files = [shared = client.cloudapidata_path(), local = client.cloudapidata_local_path()] {
        return std::pair(read_registry_file(shared), read_registry_file(local));
    };
    auto files = co_await spawn_blocking(std::move(read_files));
    auto& [shared_file, local_file] = files;

    std::vector<HeldBackRecord> held_back;
    for (auto& text : shared_file.unreadable) held_back.push_back({false, OrderedJson::parse(text)});
    for (auto& text : local_file.unreadable) held_back.push_back({true, OrderedJson::parse(text)});
    if (server) {
        // Undecodable records from the service are held back for the shared file, the one that
        // mirrors the service's list.
        for (auto& text : server->unreadable) held_back.push_back({false, OrderedJson::parse(text)});
    }
    if (!shared_file.unreadable.empty() || !local_file.unreadable.empty()) {
        TV_WARN(kTarget, "{} unreadable account records kept in the registry files",
                shared_file.unreadable.size() + local_file.unreadable.size());
    }

    // True only if the service answered with no decodable record while the shared file has at
    // least one synced account. Applying that answer would prune those accounts, and the closing
    // save would drop them from the file.
    const bool shared_records_dropped =
        server && server->records.empty() &&
        std::any_of(shared_file.records.begin(), shared_file.records.end(),
                    [](const CloudAPIConfig& record) { return record.sync_to_cloud; });
    if (shared_records_dropped) {
        // The service's copy is empty while this machine has shared accounts:
        // keep the file before the save empties it.
        auto backup = [from = client.cloudapidata_path()] {
            std::error_code ec;
            // An earlier backup is overwritten, so only the latest one is kept.
            std::filesystem::copy_file(from, from.string() + ".bak",
                                       std::filesystem::copy_options::overwrite_existing, ec);
            return !ec;
        };
        const bool backed_up = co_await spawn_blocking(std::move(backup));
        if (backed_up) {
            TV_WARN(kTarget, "the service holds no accounts; {} kept as a backup",
                    client.cloudapidata_path().string() + ".bak");
        } else {
            // Without a backup the shared accounts are not given up.
            TV_WARN(kTarget, "no backup of {}; the service's empty list is not applied",
                    client.cloudapidata_path().string());
            // Without a server list the merge falls back to both files, so the shared accounts are
            // restored as if the service had not answered.
            server.reset();
        }
    }

    const auto merged = merge_account_lists(shared_file.records, local_file.records,
                                            server ? &server->records : nullptr);
    auto restored = co_await restore_cloud_apis(client, merged, held_back);
    // Must come before the save below, which reads the held-back records from there; in the other
    // order it would write the files without them. It also happens when the restore failed, so
    // that a later save still knows them.
    set_held_back_records(std::move(held_back));
    if (!restored) co_return restored;
    (void)co_await save_cloudapi_data_to_local(client);
    co_return VoidResult{};
}

}  // namespace cloudapi::accounts
