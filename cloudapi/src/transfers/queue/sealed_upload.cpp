#include "transfers/queue/sealed_upload.hpp"

#include <memory>
#include <optional>
#include <string>

#include "kit/logging/logging.hpp"
#include "kit/text_forms.hpp"
#include "kit/vpath.hpp"
#include "vfs/crypt/crypt_context.hpp"
#include "vfs/entry/names.hpp"
#include "transfers/queue/log_target.hpp"

namespace cloudapi::transfers::queue {

using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VPath;
using kit::debug_quoted;
using kit::fail;
using vfs::crypt::decrypt_file_name;
using vfs::entry::name_extension;

namespace {


std::string stored_name_of(const Entry& entry) {
    if (const auto context = entry.get_crypt_context()) return context->base_entry.get_name();
    return entry.get_name();
}

// The child of `folder` that the storage holds as `stored_name`: an
// unlocked folder's view whose stored entry has that name.
Task<Result<EntryPtr>> child_by_stored_name(const EntryPtr& folder, const std::string& stored_name) {
    auto children = co_await folder->fetch_children_by_path(false, false, false);
    if (!children) co_return fail(children.error());
    for (const EntryPtr& child : *children) {
        if (stored_name_of(*child) == stored_name) co_return child;
    }
    co_return fail(ErrorKind::NotFound,
                   "not found " + debug_quoted(stored_name) + " under " + debug_quoted(folder->get_path()));
}

// The folder at a path of stored names. A locked folder is listed under its
// stored name and found by the path itself; below an unlocked one each
// sealed component is matched by the stored names of the listed views.
Task<Result<EntryPtr>> find_stored_folder(UploadHandOff& hand_off, const std::string& stored_path) {
    auto direct = co_await hand_off.find_by_path(stored_path);
    if (direct || direct.error().kind() != ErrorKind::NotFound) co_return direct;
    auto at = co_await hand_off.find_by_path("/");
    if (!at) co_return at;
    EntryPtr folder = *at;
    const VPath path(stored_path);
    for (const std::string& component : path.components()) {
        auto next = co_await hand_off.find_by_path(VPath(folder->get_path()).join(component).str());
        if (!next && next.error().kind() == ErrorKind::NotFound && is_sealed_name(component))
            next = co_await child_by_stored_name(folder, component);
        if (!next) co_return next;
        folder = *next;
    }
    co_return folder;
}

}  // namespace

bool is_sealed_name(std::string_view name) {
    return name_extension(name) == std::optional<std::string_view>("tvcrypto");
}

std::string stored_folder_path(const Entry& folder) {
    std::optional<Entry> parent = folder.get_parent();
    if (!parent) return "/";
    std::string path = stored_name_of(folder);
    while (parent) {
        const std::string name = stored_name_of(*parent);
        path = name == "/" ? "/" + path : name + "/" + path;
        parent = parent->get_parent();
    }
    return path;
}

std::optional<std::string> stored_folder_of_entry(const Entry& entry) {
    const auto parent = entry.get_parent();
    if (!parent) return std::nullopt;
    return stored_folder_path(*parent);
}

Task<Result<EntryPtr>> find_upload_folder(UploadHandOff& hand_off, const UploadTask& record) {
    if (record.stored_folder && is_sealed_name(record.name)) {
        auto found = co_await find_stored_folder(hand_off, *record.stored_folder);
        // An unlocked folder shows where the file is: its plain path must be
        // the recorded one.
        if (found && (!(*found)->get_crypt_context() ||
                      VPath((*found)->get_path()) == VPath(record.parent_path)))
            co_return found;
        if (!found)
            TV_DEBUG(kLogTarget, "load_unuploaded_file: stored folder {} not found: {}",
                     debug_quoted(*record.stored_folder), found.error().diagnostic());
    }
    co_return co_await hand_off.find_by_path(record.parent_path);
}

EntryPtr stored_folder_of(const EntryPtr& shown_folder) {
    if (const auto context = shown_folder->get_crypt_context())
        return std::make_shared<Entry>(context->base_entry);
    return shown_folder;
}

void show_restored_upload(UploadHandOff& hand_off, const EntryPtr& shown_folder, const EntryPtr& entry) {
    if (!is_sealed_name(entry->get_name()) || entry->is_dir()) {
        hand_off.show_restored_entry(shown_folder, entry);
        return;
    }
    const auto context = shown_folder->get_crypt_context();
    if (!context) {
        // A sealed file moved out into a plain folder is shown as it is.
        if (!is_sealed_name(shown_folder->get_name())) hand_off.show_restored_entry(shown_folder, entry);
        return;
    }
    auto view = decrypt_file_name(entry, context->password);
    if (!view) {
        TV_WARN(kLogTarget, "load_unuploaded_file: password error for {}",
                VPath(shown_folder->get_path()).join(entry->get_name()).str());
        return;
    }
    (*view)->set_parent(*shown_folder);
    hand_off.show_restored_entry(shown_folder, *view);
}

}  // namespace cloudapi::transfers::queue
