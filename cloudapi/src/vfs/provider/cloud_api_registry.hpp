// The process-wide registry of storages (CLOUD_API_REGISTRY): one record per
// account, keyed by (api_name, api_user), holding the shared storage and the
// path of the account's folder in the virtual tree. It is built on first use
// holding the root storage under ("BaseFsApi", "") at "/".
//
// This module holds the table, its look-ups and its pruning. Registering an
// account as a whole (its folder in the tree, its background refresh) and
// saving the registry belong to the account registry (account/).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vfs/provider/api.hpp"
#include "kit/cell.hpp"
#include "kit/sharded_map.hpp"
#include "kit/task.hpp"
#include "kit/task_handle.hpp"

namespace cloudapi::vfs::provider {

using kit::Cell;
using kit::ShardedMap;
using kit::Task;
using kit::TaskHandle;
using kit::VoidResult;

struct RegisteredStorage {
    SharedProvider storage;
    // The account's folder in the virtual tree; replaced under its own lock
    // when the folder is renamed.
    std::shared_ptr<Cell<std::string>> dir_name;
    // The account's background task (its periodic_refresh); no task for
    // the root storage.
    std::shared_ptr<Cell<TaskHandle<void>>> task;
};

class CloudApiRegistry {
public:
    using Key = std::pair<std::string, std::string>;

    CloudApiRegistry();
    CloudApiRegistry(const CloudApiRegistry&) = delete;
    CloudApiRegistry& operator=(const CloudApiRegistry&) = delete;

    // Puts the storage under its (api_name, api_user). When the key is
    // taken, the new storage first takes over the download settings of the
    // storage it replaces.
    void insert(SharedProvider storage, std::string dir_name);
    // Takes the account out; the record it removed, if any. The root
    // storage's record cannot be removed.
    std::optional<RegisteredStorage> remove(std::string_view api_name, std::string_view api_user);
    std::optional<RegisteredStorage> find(std::string_view api_name,
                                          std::string_view api_user) const;
    // Every record, shard by shard.
    std::vector<RegisteredStorage> all() const;
    // Every record with its key, shard by shard.
    std::vector<std::pair<Key, RegisteredStorage>> entries() const;
    // Calls fn(RegisteredStorage&) under the key's shard write lock: the
    // check and the change of one account happen as one step. False when
    // the key is absent.
    bool update(std::string_view api_name, std::string_view api_user,
                const std::function<void(RegisteredStorage&)>& fn);
    // Removes every record but the root storage's for which `drop` holds,
    // shard by shard under each shard's write lock; the removed records.
    std::vector<RegisteredStorage> remove_where(
        const std::function<bool(const Key&, const RegisteredStorage&)>& drop);

private:
    struct KeyHash {
        std::size_t operator()(const Key& key) const;
    };
    ShardedMap<Key, RegisteredStorage, KeyHash> records_;
};

CloudApiRegistry& cloud_api_registry();

// The registry's root storage ("BaseFsApi", empty user).
SharedProvider get_base_fs_api();

// A copy of the folder path of an account, or none.
std::optional<std::string> lookup_cloud_api_record(std::string_view api_name,
                                                   std::string_view api_user);

// Removes every account but the root storage whose (api_name, api_user) is
// not in `keep`; appends the folder paths of the removed accounts to
// `removed_paths`. Their background tasks are left to end by themselves.
void prune_cloud_api_registry(const std::vector<std::pair<std::string, std::string>>& keep,
                              std::vector<std::string>& removed_paths);

// Removes every account but the root storage.
void clear_cloud_api_registry();

// The storage that serves an account: "SearchAPI" (any user) gives the
// search-folder storage and "LocalFsAPI" with the user "/" the default
// local-folder storage, and "CryptedAPI" (any user) the encrypted-folder
// storage, without a look into the registry; any other pair is looked up in
// the registry. nullptr when there is none.
SharedProvider get_cloud_api(std::string_view api_name, std::string_view api_user);

// Writes the registry files of all registered accounts and, with the mark
// and when the settings allow it, marks them for upload to the account
// service. The account-service client, which holds the password the files
// are sealed with, installs the saver at start-up.
using RegistrySaver = std::function<Task<VoidResult>(bool mark_for_upload)>;
void set_registry_saver(RegistrySaver saver);
// The installed saver's result; without one (nobody signed in) GeneralFailure
// "save_cloudapi_data_to_local error password is none", and nothing is written.
Task<VoidResult> save_cloudapi_data(bool mark_for_upload);

}  // namespace cloudapi::vfs::provider
