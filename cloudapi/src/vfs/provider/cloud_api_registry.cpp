/*
 * Maps (api_name, api_user) pairs to storages in a sharded table and saves them through a function
 * installed from outside. The constructor puts the root storage in, and both ways of removing
 * records spare it, so its look-up needs no check. Look-ups return copies of a record whose
 * pointers still lead to the shared storage, folder path and task. get_cloud_api answers the
 * built-in names itself and turns to the table for the rest.
 */
#include "vfs/provider/cloud_api_registry.hpp"

#include <algorithm>
#include <utility>

#include "vfs/provider/apisearch.hpp"
#include "vfs/provider/built_in_storages.hpp"
#include "vfs/provider/base_fs_api.hpp"
#include "kit/seeded_hash.hpp"

namespace cloudapi::vfs::provider {

using kit::Cell;
using kit::ErrorKind;
using kit::Task;
using kit::TaskHandle;
using kit::VoidResult;
using kit::fail;
using kit::mix_hash;
using kit::seeded_hash_bytes;

namespace {

// The same text as BaseFsApi::api_name() returns. The two must change together, or a look-up by
// the storage's own name would miss the root record.
constexpr std::string_view kBaseFsApiName = "BaseFsApi";

}  // namespace

// The factor 31 makes the halves unequal: with a bare XOR, ("a", "b") and ("b", "a") would
// collide, and every pair with two equal halves would give 0.
std::size_t CloudApiRegistry::KeyHash::operator()(const Key& key) const {
    return static_cast<std::size_t>(
        mix_hash(seeded_hash_bytes(key.first) ^ (seeded_hash_bytes(key.second) * 31)));
}

CloudApiRegistry::CloudApiRegistry() {
    records_.insert_or_assign(
        Key(kBaseFsApiName, ""),
        RegisteredStorage{std::make_shared<BaseFsApi>(),
                          std::make_shared<Cell<std::string>>("/"),
                          std::make_shared<Cell<TaskHandle<void>>>()});
}

void CloudApiRegistry::insert(SharedProvider storage, std::string dir_name) {
    // Built while storage is still valid; it is moved into the record below.
    Key key(storage->api_name(), storage->api_user());
    if (const auto old = records_.get(key)) {
        // Done before the new storage is put in the table, so nobody finds it there without the
        // settings it takes over.
        storage->set_downloader_config(old->storage->downloader_config());
    }
    // The record gets new path and task cells. Copies of the replaced record keep the old ones and
    // do not see later changes.
    records_.insert_or_assign(
        std::move(key),
        RegisteredStorage{std::move(storage),
                          std::make_shared<Cell<std::string>>(std::move(dir_name)),
                          std::make_shared<Cell<TaskHandle<void>>>()});
}

std::optional<RegisteredStorage> CloudApiRegistry::remove(std::string_view api_name,
                                                          std::string_view api_user) {
    if (api_name == kBaseFsApiName && api_user.empty()) return std::nullopt;
    return records_.erase(Key(api_name, api_user));
}

std::optional<RegisteredStorage> CloudApiRegistry::find(std::string_view api_name,
                                                        std::string_view api_user) const {
    return records_.get(Key(api_name, api_user));
}

std::vector<RegisteredStorage> CloudApiRegistry::all() const {
    std::vector<RegisteredStorage> out;
    records_.for_each([&](const Key&, const RegisteredStorage& record) { out.push_back(record); });
    return out;
}

std::vector<std::pair<CloudApiRegistry::Key, RegisteredStorage>> CloudApiRegistry::entries() const {
    std::vector<std::pair<Key, RegisteredStorage>> out;
    records_.for_each([&](const Key& key, const RegisteredStorage& record) { out.emplace_back(key, record); });
    return out;
}

bool CloudApiRegistry::update(std::string_view api_name, std::string_view api_user,
                              const std::function<void(RegisteredStorage&)>& fn) {
    return records_.update(Key(api_name, api_user), fn);
}

std::vector<RegisteredStorage> CloudApiRegistry::remove_where(
    const std::function<bool(const Key&, const RegisteredStorage&)>& drop) {
    std::vector<RegisteredStorage> removed;
    records_.retain([&](const Key& key, RegisteredStorage& record) {
        // retain keeps a record on true, the reverse of `drop`. The name is tested first, so
        // `drop` is never called for the root storage; the user is not compared here, unlike in
        // remove.
        if (key.first == kBaseFsApiName || !drop(key, record)) return true;
        // The copy keeps the storage alive past the erase, so its destructor does not run under
        // the shard lock.
        removed.push_back(record);
        return false;
    });
    return removed;
}

CloudApiRegistry& cloud_api_registry() {
    // Built on the first call; the language makes that initialisation safe against concurrent
    // first calls.
    static CloudApiRegistry registry;
    return registry;
}

SharedProvider get_base_fs_api() {
    return cloud_api_registry().find(kBaseFsApiName, "")->storage;
}

std::optional<std::string> lookup_cloud_api_record(std::string_view api_name,
                                                   std::string_view api_user) {
    const auto record = cloud_api_registry().find(api_name, api_user);
    if (!record) return std::nullopt;
    return record->dir_name->get();
}

// With accounts (A, 1) and (A, 2) and only (A, 1) in `keep`, the path of (A, 2) is appended. An
// empty `keep` removes every account. Earlier contents of `removed_paths` stay.
void prune_cloud_api_registry(const std::vector<std::pair<std::string, std::string>>& keep,
                              std::vector<std::string>& removed_paths) {
    const auto removed = cloud_api_registry().remove_where([&](const auto& key, const auto&) {
        return std::find(keep.begin(), keep.end(), key) == keep.end();
    });
    for (const auto& record : removed) removed_paths.push_back(record.dir_name->get());
}

void clear_cloud_api_registry() {
    cloud_api_registry().remove_where([](const auto&, const auto&) { return true; });
}

SharedProvider get_cloud_api(std::string_view api_name, std::string_view api_user) {
    // The fixed names are tested before the table, so a record registered under one of them is not
    // reached from here. "LocalFsAPI" with a user other than "/" goes on to the table.
    if (api_name == "SearchAPI") return get_search_api();
    if (api_name == kCryptedApiName) return built_in_storages().encrypted_folders();
    if (api_name == "LocalFsAPI" && api_user == "/") return built_in_storages().local_folders();
    const auto record = cloud_api_registry().find(api_name, api_user);
    return record ? record->storage : nullptr;
}

namespace {

Cell<std::shared_ptr<const RegistrySaver>>& saver_cell() {
    static Cell<std::shared_ptr<const RegistrySaver>> cell;
    return cell;
}

}  // namespace

void set_registry_saver(RegistrySaver saver) {
    // An empty function is stored as nullptr, so save_cloudapi_data reports its error instead of
    // calling an empty std::function, which would throw.
    saver_cell().set(saver ? std::make_shared<const RegistrySaver>(std::move(saver)) : nullptr);
}

Task<VoidResult> save_cloudapi_data(bool mark_for_upload) {
    // This local pointer keeps the function and its captures alive until the awaited save ends,
    // even if another saver is installed meanwhile.
    const auto saver = saver_cell().get();
    if (!saver) {
        co_return fail(ErrorKind::GeneralFailure, "save_cloudapi_data_to_local error password is none");
    }
    co_return co_await (*saver)(mark_for_upload);
}

}  // namespace cloudapi::vfs::provider
