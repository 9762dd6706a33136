/*
 * Decides whether an entry or a new name leads to the data folder through a local-folder account,
 * and then hides or refuses it. The checks hinge on whether the account's root covers the data
 * folder; entries of other accounts pass. Behind that, paths on disk are compared, for lying in
 * the data folder or for holding it. The transfer and rename checks combine these for both ends of
 * the operation and stop at the first refusal.
 */
#include "vfs/data_folder_reach.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "kit/text_forms.hpp"
#include "kit/vpath.hpp"
#include "vfs/fs_listing.hpp"
#include "vfs/local_disk/data_folder_files.hpp"
#include "vfs/provider/api.hpp"

namespace cloudapi::vfs {

using entry::Entry;
using entry::EntryPtr;
using kit::ErrorKind;
using kit::Task;
using kit::VPath;
using kit::VoidResult;
using kit::debug_quoted;
using kit::fail;
using local_disk::covers_data_folder;
using local_disk::lies_in_data_folder;
using local_disk::real_data_folder;

namespace {

// Whether `entry` belongs to a local-folder account whose root covers the
// data folder: only such entries can lead into it, since every access of a
// local folder stays beneath its root.
bool may_reach_data_folder(const Entry& entry) {
    // An entry without a storage counts as unable to reach the folder, and the root is asked only
    // of local storages.
    const auto storage = entry.get_api();
    return storage && storage->is_local() && covers_data_folder(storage->root_id());
}

// Resolves links in the part of the path that exists and normalizes the rest, so a link into the
// data folder is recognised and a name not made yet can still be judged. On an error the path is
// used as given.
std::filesystem::path real_path_of(const std::filesystem::path& path) {
    std::error_code error;
    auto real = std::filesystem::weakly_canonical(path, error);
    return error ? path : real;
}

// Whether `path` lies in the folder of a local-folder account that covers
// the data folder. The account's folder is found in the root's listing,
// kept in memory, so other paths cost no look-up of their own.
Task<bool> in_covering_account(VirtualFileSystem& fs, const std::string& path) {
    // Only the first component counts: "/disk/a/b" is judged by "/disk". The root has no component
    // to take, hence the early answer.
    const VPath tree_path(path);
    if (tree_path.is_root()) co_return false;
    auto account = co_await find_by_path_default(fs, "/" + tree_path.components().front());
    co_return account && may_reach_data_folder(**account);
}

VoidResult refused(const std::string& path) {
    return fail(ErrorKind::PermissionDenied, debug_quoted(path) + " reaches the service's data folder");
}

}  // namespace

void leave_out_data_folder(const Entry& folder, std::vector<EntryPtr>& children) {
    if (children.empty() || !may_reach_data_folder(folder)) return;
    // Resolved once for the whole listing; each child's own path is resolved in the loop.
    const auto data = real_data_folder();
    std::erase_if(children, [&data](const EntryPtr& child) {
        return lies_in_data_folder(real_path_of(child->get_id()), data);
    });
}

VoidResult refuse_data_folder_name(const Entry& parent, std::string_view name) {
    if (!may_reach_data_folder(parent)) return VoidResult{};
    // The parent's id serves as its path on disk: id "/srv" and name "data" give "/srv/data",
    // refused when that is the data folder.
    const std::filesystem::path target = std::filesystem::path(parent.get_id()) / std::string(name);
    if (!lies_in_data_folder(real_path_of(target))) return VoidResult{};
    return refused(parent.get_path() + "/" + std::string(name));
}

bool holds_data_folder(const Entry& entry) {
    return entry.is_dir() && may_reach_data_folder(entry) && covers_data_folder(entry.get_id());
}

VoidResult refuse_holding_data_folder(const Entry& entry) {
    if (!holds_data_folder(entry)) return VoidResult{};
    return refused(entry.get_path());
}

VoidResult refuse_data_folder_mode(const Entry& entry) {
    if (!may_reach_data_folder(entry)) return VoidResult{};
    // Both directions count here, unlike in the other checks: folders above the data folder as
    // well as everything inside it.
    if (!covers_data_folder(entry.get_id()) && !lies_in_data_folder(real_path_of(entry.get_id()))) {
        return VoidResult{};
    }
    return refused(entry.get_path());
}

Task<VoidResult> refuse_data_folder_transfer(VirtualFileSystem& fs, const std::vector<std::string>& sources,
                                             const Entry& destination) {
    for (const auto& source : sources) {
        // The destination side comes first, as it needs only the source's last name and no look-up
        // of the source.
        auto into = refuse_data_folder_name(destination, VPath(source).file_name());
        if (!into) co_return into;
        const bool covering = co_await in_covering_account(fs, source);
        if (!covering) continue;
        auto found = co_await find_by_path_default(fs, source);
        // A source that is not found is passed over here, not reported as an error.
        if (!found) continue;
        auto out_of = refuse_holding_data_folder(**found);
        if (!out_of) co_return out_of;
    }
    co_return VoidResult{};
}

Task<VoidResult> refuse_data_folder_rename(VirtualFileSystem& fs, const Entry& entry, std::string new_parent,
                                           std::string new_name, bool same_folder) {
    // Skipped only when both conditions hold; an entry that changes its folder is checked even if
    // `qualify_id` is true.
    if (!(entry.qualify_id() && same_folder)) {
        auto out_of = refuse_holding_data_folder(entry);
        if (!out_of) co_return out_of;
    }
    const bool covering = co_await in_covering_account(fs, new_parent);
    if (!covering) co_return VoidResult{};
    auto folder = co_await find_by_path_default(fs, std::move(new_parent));
    // Without an existing folder there is no path on disk to join the name to, so nothing is
    // refused here.
    if (!folder) co_return VoidResult{};
    co_return refuse_data_folder_name(**folder, new_name);
}

}  // namespace cloudapi::vfs
