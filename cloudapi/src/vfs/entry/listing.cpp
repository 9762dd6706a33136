#include "vfs/entry/listing.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "vfs/provider/api.hpp"
#include "vfs/crypt/crypt_context.hpp"
#include "cache/dir_cache/dir_cache.hpp"
#include "vfs/entry/name_rule.hpp"
#include "vfs/entry/names.hpp"
#include "vfs/entry/write.hpp"
#include "cache/file_properties.hpp"
#include "vfs/local_tmp_file.hpp"
#include "kit/logging/logging.hpp"
#include "vfs/path_index.hpp"
#include "kit/text_forms.hpp"
#include "kit/vpath.hpp"
#include "vfs/entry/log_target.hpp"

namespace cloudapi::vfs::entry {

using cache::file_properties;
using cache::get_effective_property_text;
using cache::dir_cache::dir_cache;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VPath;
using kit::debug_quoted;
using kit::fail;
using crypt::decrypt_file_name;

namespace {


using Listing = std::map<std::string, EntryPtr>;

// A search folder is registered only while its own results are fresh: once
// they expire (or were swept away) it leaves the path index, so that past
// searches do not stay in their folder and in memory for the process's life.
Task<bool> search_folder_expired(const VPath& path) {
    auto cached = co_await dir_cache().get_cached_subfiles(path, false, true);
    co_return !cached || cached->stale;
}

// `name` made unique among the listing's keys: "stem(n).ext".
std::string unique_name(const Listing& listing, const std::string& name) {
    if (!listing.contains(name)) return name;
    const auto extension = name_extension(name);
    const std::string stem =
        extension ? name.substr(0, name.size() - extension->size() - 1) : name;
    for (std::int32_t counter = 1;; ++counter) {
        std::string candidate = stem + "(" + std::to_string(counter) + ")";
        if (extension) {
            candidate += '.';
            candidate += *extension;
        }
        if (!listing.contains(candidate)) return candidate;
    }
}

// The first listed entry (in key order) whose id is `id`.
EntryPtr find_by_id(const Listing& listing, const std::string& id) {
    for (const auto& [name, entry] : listing) {
        if (entry->get_id() == id) return entry;
    }
    return nullptr;
}

// The storage child `cloud` takes over the local state of `local`, whose
// temporary file stands in for it.
void take_over_local_state(Entry& cloud, const Entry& local, const LocalTmpFile& file,
                           const std::string& shadow_id) {
    // Reads of the cloud copy stay within the content the local file
    // replaces: its size at the storage, or less when the local file was
    // cut shorter.
    std::uint64_t cloud_length = cloud.get_size();
    if (const auto pinned = local.get_download_size_cell()) cloud_length = std::min(cloud_length, *pinned);
    cloud.set_download_size(cloud_length);
    cloud.set_local_entry(std::make_shared<LocalTmpFile>(file.entry(), file.filled_ranges(), cloud));
    cloud.set_optional_text(TextCell::ShadowId, shadow_id);
    cloud.set_optional_text(TextCell::StoredName, local.get_stored_name());
    if (const auto info = local.get_upload_info_string()) set_upload_info_string(cloud, *info, false);
    cloud.set_size(local.get_size());
}

}  // namespace

EntryPtr decrypt_listed_entry(const Entry& folder, EntryPtr child, ListingPass pass) {
    const std::string name = child->get_name();
    if (name_extension(name) != std::optional<std::string_view>("tvcrypto")) return child;
    if (const auto context = folder.get_crypt_context()) {
        if (auto view = decrypt_file_name(child, context->password)) return *view;
    }
    const std::string path = join_virtual_path(folder.get_path(), name);
    const bool first = pass == ListingPass::StorageChildren;
    const auto password = get_effective_property_text(file_properties(), path);
    if (!password) {
        TV_WARN(kLogTarget, "password not found for {}{}", path,
                first ? " in fetch_subfiles of entry" : " in fetch_subfiles of entry2");
        return child;
    }
    auto view = decrypt_file_name(child, *password);
    if (!view) {
        TV_WARN(kLogTarget, "failed to decrypt {}{}", path,
                first ? " in entry::fetch_subfiles" : " in entry::fetch_subfiles2");
        return child;
    }
    return *view;
}

Task<Result<std::vector<EntryPtr>>> fetch_subfiles(const Entry& folder) {
    const std::string folder_path = folder.get_path();
    if (folder.is_file()) {
        co_return fail(ErrorKind::NotADirectory, debug_quoted(folder_path) + " is not a directory");
    }
    const auto storage = folder.get_api();
    auto children = co_await storage->get_subfiles(folder);
    if (!children) co_return std::unexpected(children.error());

    Listing listing;
    for (auto& listed : *children) {
        EntryPtr child = decrypt_listed_entry(folder, std::move(listed), ListingPass::StorageChildren);
        // A storage that keeps names as written lists each under its own
        // name, unique on its disk; another lists their Windows-compatible
        // forms, which two stored names may share.
        std::string name = unique_name(listing, listed_name(*storage, child->get_name()));
        if (name != child->get_name()) child->set_name(name);
        listing.emplace(std::move(name), std::move(child));
    }

    std::vector<VPath> expired_searches;
    for (const auto& [key, local] : path_index().children_of(VPath(folder_path))) {
        if (!local->get_api()->is_search()) continue;
        const VPath search_path = key;
        const bool expired = co_await search_folder_expired(search_path);
        if (expired) expired_searches.push_back(search_path);
    }
    for (const auto& path : expired_searches) path_index().remove(path);

    for (auto& [key, local] : path_index().children_of(VPath(folder_path))) {
        local->refresh_size_from_local_file();
        EntryPtr chosen = local;
        const std::string quoted_key = debug_quoted(key.str());
        if (listing.contains(local->get_name())) {
            const auto shadow_id = local->get_shadow_id();
            const EntryPtr cloud = shadow_id ? find_by_id(listing, *shadow_id) : nullptr;
            if (!shadow_id) {
                TV_WARN(kLogTarget, "load temp files error, {} found in remote files but no shadow id",
                        quoted_key);
            } else if (!cloud) {
                TV_WARN(kLogTarget,
                        "local temp files error, temp file {}'s shadow id {} not found in remote files",
                        quoted_key, *shadow_id);
            } else {
                const auto file = local->get_local_entry();
                if (!file) {
                    TV_ERROR(kLogTarget,
                             "local temp files error, shadowid found but local_file_entry not found");
                    continue;
                }
                take_over_local_state(*cloud, *local, *file, *shadow_id);
                index_entry_path(path_index(), key.str(), cloud);
                chosen = cloud;
            }
        }
        chosen = decrypt_listed_entry(folder, std::move(chosen), ListingPass::LocalCandidates);
        std::string name = chosen->get_name();
        listing.insert_or_assign(std::move(name), std::move(chosen));
    }

    std::vector<EntryPtr> out;
    out.reserve(listing.size());
    for (auto& [name, entry] : listing) out.push_back(std::move(entry));
    co_return out;
}

}  // namespace cloudapi::vfs::entry
