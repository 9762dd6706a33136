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

namespace {

// A storage child as the listing shows it, keyed by its shown name.
void add_storage_child(const Entry& folder, const provider::CloudProvider& storage, Listing& listing,
                       EntryPtr listed) {
    EntryPtr child = decrypt_listed_entry(folder, std::move(listed), ListingPass::StorageChildren);
    // A storage that keeps names as written lists each under its own
    // name, unique on its disk; another lists their Windows-compatible
    // forms, which two stored names may share.
    std::string name = unique_name(listing, listed_name(storage, child->get_name()));
    if (name != child->get_name()) child->set_name(name);
    listing.emplace(std::move(name), std::move(child));
}

// The path index's entries of the folder, merged into its listing: those
// bearing a name `wanted` takes (all of them without it).
Task<void> merge_path_index(const Entry& folder, Listing& listing,
                            const std::vector<std::string>* wanted) {
    const std::string folder_path = folder.get_path();
    const auto taken = [wanted](const EntryPtr& local) {
        return wanted == nullptr || std::find(wanted->begin(), wanted->end(), local->get_name()) != wanted->end();
    };
    std::vector<VPath> expired_searches;
    for (const auto& [key, local] : path_index().children_of(VPath(folder_path))) {
        if (!local->get_api()->is_search() || !taken(local)) continue;
        const VPath search_path = key;
        const bool expired = co_await search_folder_expired(search_path);
        if (expired) expired_searches.push_back(search_path);
    }
    for (const auto& path : expired_searches) path_index().remove(path);

    for (auto& [key, local] : path_index().children_of(VPath(folder_path))) {
        if (!taken(local)) continue;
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
            } else if (cloud->get_id() != local->get_id()) {
                // The tree's own entry of that very object (its id) stays
                // the file's one entry: a second one taking its local copy
                // over would go stale while a change in progress moves or
                // renames the first, and keep the copy after that change
                // or the upload let it go. A file restored at start-up has
                // an id of its own, and the storage's child takes it over.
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
}

std::vector<EntryPtr> in_name_order(Listing& listing) {
    std::vector<EntryPtr> out;
    out.reserve(listing.size());
    for (auto& [name, entry] : listing) out.push_back(std::move(entry));
    return out;
}

}  // namespace

Task<Result<std::vector<EntryPtr>>> fetch_subfiles(const Entry& folder) {
    const std::string folder_path = folder.get_path();
    if (folder.is_file()) {
        co_return fail(ErrorKind::NotADirectory, debug_quoted(folder_path) + " is not a directory");
    }
    const auto storage = folder.get_api();
    auto children = co_await storage->get_subfiles(folder);
    if (!children) co_return std::unexpected(children.error());

    Listing listing;
    for (auto& listed : *children) add_storage_child(folder, *storage, listing, std::move(listed));
    co_await merge_path_index(folder, listing, nullptr);
    co_return in_name_order(listing);
}

Task<Result<std::vector<EntryPtr>>> fetch_named_subfiles(const Entry& folder, const std::vector<std::string>& names) {
    const std::string folder_path = folder.get_path();
    if (folder.is_file()) {
        co_return fail(ErrorKind::NotADirectory, debug_quoted(folder_path) + " is not a directory");
    }
    // Names the listing shows in another form than the stored one: an
    // encrypted folder's children, an encrypted folder made or unlocked
    // here whose plain name is shown, a name the disk holds in bytes that
    // are not UTF-8.
    constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
    const auto storage = folder.get_api();
    const bool shown_otherwise =
        folder.get_crypt_context() || file_properties().holds_names_below(VPath(folder_path)) ||
        std::any_of(names.begin(), names.end(), [&](const std::string& name) {
            return name.find(kReplacementCharacter) != std::string::npos || name_extension(name) == "tvcrypto";
        });
    if (shown_otherwise) co_return fail(ErrorKind::Unsupported, "the folder's names are shown otherwise");

    Listing listing;
    for (const auto& name : names) {
        auto child = co_await storage->get_child(folder, name);
        if (!child) co_return std::unexpected(child.error());
        if (*child) add_storage_child(folder, *storage, listing, std::move(**child));
    }
    co_await merge_path_index(folder, listing, &names);
    co_return in_name_order(listing);
}

}  // namespace cloudapi::vfs::entry
