/*
 * Matches a plain folder name to encrypted folders that are still locked, and refuses work inside
 * such a folder or under its name. Both functions consult the saved file properties first, so the
 * folder's children are fetched only when a record matches. The fetched children then decide, and
 * the refusal check reads NotFound from the lookup as leave to go on.
 */
#include "vfs/entry/locked_folders.hpp"

#include <algorithm>
#include <optional>

#include "cache/file_properties.hpp"
#include "vfs/entry/attached.hpp"
#include "vfs/entry/names.hpp"
#include "kit/text_forms.hpp"
#include "kit/vpath.hpp"

namespace cloudapi::vfs::entry {

using cache::file_properties;
using kit::ErrorKind;
using kit::VPath;
using kit::debug_quoted;
using kit::fail;

Task<Result<EntryPtr>> find_locked_by_plain_name(const Entry& folder, std::string_view plain_name) {
    const auto stored = file_properties().stored_names_of(VPath(folder.get_path()), plain_name);
    if (stored.empty()) {
        co_return fail(ErrorKind::NotFound,
                       debug_quoted(plain_name) + " is no locked encrypted folder of this device");
    }
    // A record outlives a folder removed at its storage: only a folder the
    // listing still holds, locked, counts.
    auto children = co_await folder.fetch_children_by_path(false, false, false);
    if (!children) co_return std::unexpected(children.error());
    for (const auto& child : *children) {
        if (encryption_state(*child) != 1 || !child->is_dir()) continue;
        // Several stored names may share one plain name; the first listed child bearing one of
        // them is returned.
        if (std::ranges::find(stored, child->get_name()) != stored.end()) co_return child;
    }
    co_return fail(ErrorKind::NotFound,
                   debug_quoted(plain_name) + " is no locked encrypted folder of this device");
}

Task<VoidResult> refuse_inside_locked_folder(const Entry& parent, std::string_view name) {
    // An unlocked parent passes at once, even if its path has a tvcrypto component.
    if (parent.get_crypt_context()) co_return VoidResult{};
    const VPath path(parent.get_path());
    // Every component counts, not just the last: a parent of /a/b.tvcrypto/c is refused because of
    // b.tvcrypto.
    for (const auto& component : path.components()) {
        if (name_extension(component) == std::optional<std::string_view>("tvcrypto")) {
            co_return fail(ErrorKind::PermissionDenied,
                           debug_quoted(parent.get_path()) + " is a locked encrypted folder");
        }
    }
    if (file_properties().stored_names_of(path, name).empty()) co_return VoidResult{};
    auto locked = co_await find_locked_by_plain_name(parent, name);
    if (!locked) {
        // The record matched but no locked folder does, so the name is free. Other errors leave
        // that undecided and go to the caller.
        if (locked.error().kind() == ErrorKind::NotFound) co_return VoidResult{};
        co_return std::unexpected(locked.error());
    }
    co_return fail(ErrorKind::PermissionDenied,
                   debug_quoted(path.join(name).str()) + " is the name of a locked encrypted folder");
}

}  // namespace cloudapi::vfs::entry
