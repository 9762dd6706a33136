/*
 * Carries out file operations on decrypted views by running them on the stored, sealed entries
 * behind them. An operation fetches the view's context, which gives the password and the stored
 * entry, then calls either the entry layer or the stored entry's own storage. Names are sealed
 * before they reach the storage, and file contents pass through the crypt read and write helpers.
 * Sealing of pending data has to come before a flush or a close of the stored file. The object
 * itself holds nothing, so one shared instance serves all accounts.
 */
#include "storages/crypted/crypted_api.hpp"

#include "kit/text_forms.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "vfs/crypt/crypt_write.hpp"
#include "vfs/crypt/decrypting_read.hpp"
#include "crypt/name_cipher.hpp"
#include "vfs/crypt/crypt_context.hpp"
#include "vfs/entry/close_delete.hpp"
#include "vfs/entry/create.hpp"
#include "vfs/entry/move.hpp"
#include "vfs/entry/names.hpp"
#include "vfs/entry/read.hpp"
#include "vfs/entry/rename.hpp"
#include "vfs/entry/write.hpp"
#include "cache/file_properties.hpp"
#include "kit/vpath.hpp"

namespace cloudapi::storages::crypted {

using cache::file_properties;
using kit::CoreError;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VPath;
using kit::VoidResult;
using kit::debug_quoted;
using kit::fail;
using vfs::crypt::CryptContext;
using vfs::crypt::decrypt_file_name;
using vfs::crypt::link_decrypted_view;
using vfs::entry::Entry;
using vfs::entry::EntryPtr;
using vfs::entry::check_stored_name_length;
using vfs::entry::close_entry_file;
using vfs::entry::create_file_with_api;
using vfs::entry::entry_write;
using vfs::entry::flush_entry_file;
using vfs::entry::mark_modified;
using vfs::entry::move_at_storage;
using vfs::entry::open_entry_for_read;
using vfs::entry::rename_api;
using vfs::provider::Bytes;
using vfs::provider::CloudProvider;
using vfs::provider::plain_change_only;
using vfs::provider::EntryList;
using vfs::provider::FileDetailProperties;
using vfs::provider::SharedProvider;
using vfs::provider::kCryptedApiName;
using vfs::provider::lookup_cloud_api_record;

namespace {

CoreError base_not_found() { return CoreError(ErrorKind::NotFound, "base file not found"); }

// The stored entries of the views that have a context, in order.
std::vector<Entry> stored_entries(const std::vector<Entry>& views) {
    std::vector<Entry> out;
    for (const auto& view : views) {
        // Views without a context are skipped, so positions need not match the input: three views
        // with the middle one locked give two stored entries.
        if (const auto context = view.get_crypt_context()) out.push_back(context->base_entry);
    }
    return out;
}

// A destination inside an unlocked folder stands for its stored folder.
Entry stored_destination(const Entry& to_folder) {
    if (const auto context = to_folder.get_crypt_context()) return context->base_entry;
    // A folder without a context is used as it stands, so an entry moved out of an encrypted
    // folder arrives there still sealed.
    return to_folder;
}

// The stored name of a new plain name, refused where it is longer than a
// storage keeps: a name accepted here must survive its upload. The plain
// name fits, its sealed form does not: refused as a path too long
// (ENAMETOOLONG on the drive, 414 over /dav, 3 on the API).
Result<std::string> sealed_name(std::string_view name, std::string_view password) {
    auto sealed = crypt::encrypt_file_name(name, password);
    if (!sealed) return sealed;
    // The limit is tested on the sealed form, since that is the name the storage receives; the
    // message quotes the plain name, which is the one the user knows.
    if (!check_stored_name_length(*sealed)) {
        return fail(ErrorKind::PathTooLong, debug_quoted(name) + " is longer than 255 bytes once sealed");
    }
    return sealed;
}

}  // namespace

std::string CryptedAPI::debug_text() const { return std::string(kCryptedApiName); }

// There is no state to copy, so a fresh object is as good as a clone.
std::unique_ptr<CloudProvider> CryptedAPI::clone_box() const { return std::make_unique<CryptedAPI>(); }

std::string CryptedAPI::api_name() const { return std::string(kCryptedApiName); }
std::string CryptedAPI::api_user() const { return {}; }
std::string CryptedAPI::user_name() const { return {}; }
std::string CryptedAPI::root_id() const { return {}; }
std::uint8_t CryptedAPI::storage_kind() const { return 3; }
std::uint8_t CryptedAPI::hash_kind() const { return 3; }
bool CryptedAPI::skip_account_sync() const { return true; }
bool CryptedAPI::supports_random_write() const { return true; }

bool CryptedAPI::supports_offline_task_list(const Entry& entry) const {
    const auto context = entry.get_crypt_context();
    if (!context) return false;
    // The stored entry's storage decides, and it is asked about the stored entry, not the view.
    return context->base_entry.get_api()->supports_offline_task_list(context->base_entry);
}

bool CryptedAPI::is_same_api(std::string_view name, std::string_view user) const {
    // The user must be empty because api_user() is empty for this storage.
    return name == kCryptedApiName && user.empty();
}

Task<Result<EntryPtr>> CryptedAPI::create_folder(const Entry& parent, std::string name) {
    const auto context = parent.get_crypt_context();
    if (!context) co_return fail(base_not_found());
    // The name is sealed and measured before the storage is called, so a refused name leaves no
    // folder behind.
    auto stored_name = sealed_name(name, context->password);
    if (!stored_name) co_return fail(stored_name.error());
    const Entry& stored_parent = context->base_entry;
    auto created = co_await stored_parent.get_api()->create_folder(stored_parent, std::move(*stored_name));
    if (!created) co_return fail(created.error());
    (*created)->set_parent(stored_parent);
    // The new entry has its stored parent by now, so the decrypted result is made from an entry
    // already placed in the stored tree.
    co_return decrypt_file_name(*created, context->password);
}

Task<VoidResult> CryptedAPI::delete_entry(const Entry& entry, bool permanently) {
    const auto context = entry.get_crypt_context();
    if (!context) co_return fail(base_not_found());
    // The qualified name is needed: inside this class a bare delete_entry would find the member
    // function and not the entry layer's.
    co_return co_await cloudapi::vfs::entry::delete_entry(context->base_entry, permanently);
}

Task<VoidResult> CryptedAPI::delete_entries(std::vector<Entry> entries, bool permanently) {
    if (entries.empty()) co_return VoidResult{};
    // The first view speaks for the whole list: it must have a context, and its storage receives
    // every stored entry. Callers therefore pass entries of one storage only. Later views without
    // a context are left out.
    const auto first = entries.front().get_crypt_context();
    if (!first) co_return fail(base_not_found());
    const auto storage = first->base_entry.get_api();
    co_return co_await storage->delete_entries(stored_entries(entries), permanently);
}

Task<VoidResult> CryptedAPI::delete_by_id(std::string, bool) { co_return VoidResult{}; }

Task<VoidResult> CryptedAPI::move_entry(const Entry& entry, const Entry& to_folder,
                                        std::string new_name, NameTaken taken) {
    // This check comes before any lookup, and its refusal is returned with nothing moved.
    if (auto plain = plain_change_only(entry, taken, &new_name); !plain) co_return plain;
    const auto context = entry.get_crypt_context();
    if (!context) co_return fail(base_not_found());
    const Entry destination = stored_destination(to_folder);
    // The stored entry keeps its sealed name in the new folder; `new_name` serves only the check
    // above.
    co_return co_await move_at_storage(context->base_entry, destination,
                                       context->base_entry.get_name(), NameTaken::MustBeFree);
}

// A stored file still written here has nothing at its storage to move yet:
// it moves with its local copy, as a plain file does; the others go to the
// storage together.
Task<VoidResult> CryptedAPI::move_entries(std::vector<Entry> entries, const Entry& to_folder) {
    if (entries.empty()) co_return VoidResult{};
    const auto first = entries.front().get_crypt_context();
    if (!first) co_return fail(base_not_found());
    const Entry destination = stored_destination(to_folder);
    std::vector<Entry> at_storage;
    // Entries with a local copy move one at a time as they are met, while the rest are collected
    // for a single call. Of five entries with two local ones, two are moved here and three go to
    // the storage together. A failed local move returns at once, before the collected entries are
    // sent, and local moves already made stay made.
    for (auto& stored : stored_entries(entries)) {
        if (!stored.get_local_entry()) {
            at_storage.push_back(std::move(stored));
            continue;
        }
        auto moved = co_await move_at_storage(stored, destination, stored.get_name(),
                                             NameTaken::MustBeFree);
        if (!moved) co_return moved;
    }
    // When every entry had a local copy, the storage is not called with an empty list.
    if (at_storage.empty()) co_return VoidResult{};
    const auto storage = first->base_entry.get_api();
    co_return co_await storage->move_entries(std::move(at_storage), destination);
}

Task<VoidResult> CryptedAPI::rename_entry(const Entry& entry, std::string new_name,
                                          NameTaken taken) {
    if (auto plain = plain_change_only(entry, taken); !plain) co_return plain;
    const auto context = entry.get_crypt_context();
    if (!context) co_return fail(base_not_found());
    // The parent is needed only for the property paths further down, but it is looked up first so
    // that its absence stops the call before anything is renamed.
    const auto parent = entry.get_parent();
    if (!parent) co_return fail(ErrorKind::NotFound, "parent not found");
    // Copied now, because after the rename the stored entry answers with its new name, and the old
    // one is still needed to find the saved properties.
    const std::string old_stored_name = context->base_entry.get_name();
    auto stored_name = sealed_name(new_name, context->password);
    if (!stored_name) co_return fail(stored_name.error());
    auto renamed = co_await rename_api(context->base_entry, std::move(*stored_name), false,
                                      NameTaken::MustBeFree);
    if (!renamed) co_return renamed;
    // The plain name changes only once the stored file has its new name, so
    // that a failed rename leaves the file as it was.
    context->state->plain_name.set(new_name);
    // Saved properties are addressed by the view's parent path joined with the stored name, not
    // the plain one.
    const VPath parent_path(parent->get_path());
    const VPath from = parent_path.join(old_stored_name);
    const VPath to = parent_path.join(context->base_entry.get_name());
    // The order matters: the record is first moved to the new path, and the next call then finds
    // it there to change its plain name.
    co_await file_properties().move_file_property(from, to);
    co_await file_properties().rename_plain_name(to, new_name);
    co_return VoidResult{};
}

Task<Result<EntryList>> CryptedAPI::get_subfiles(const Entry& folder) {
    const auto context = folder.get_crypt_context();
    if (!context) co_return fail(base_not_found());
    // The children are returned as the storage lists them, with no decryption at this level.
    co_return co_await context->base_entry.get_api()->get_subfiles(context->base_entry);
}

Task<Result<EntryPtr>> CryptedAPI::create_file(const Entry& parent, std::string name, std::uint64_t fh,
                                               std::uint32_t flags, bool create_local) {
    const auto context = parent.get_crypt_context();
    if (!context) co_return fail(base_not_found());
    // Both the header and the sealed name are prepared before the stored file is created, so a
    // failure in either leaves nothing at the storage.
    auto info = crypt::new_crypt_info(context->password);
    if (!info) co_return fail(info.error());
    auto stored_name = sealed_name(name, context->password);
    if (!stored_name) co_return fail(stored_name.error());
    const Entry& stored_parent = context->base_entry;
    auto created = co_await create_file_with_api(stored_parent, std::move(*stored_name), fh, flags,
                                                 create_local, create_local);
    if (!created) co_return created;
    const EntryPtr stored = std::move(*created);
    stored->set_parent(stored_parent);
    // With a local copy the header becomes the first bytes of the stored file; without one,
    // nothing is written here and the header lives only in the context's state.
    if (create_local) {
        auto written = co_await entry_write(*stored, fh, info->header, 0);
        if (!written) co_return fail(written.error());
    }
    // The context is filled completely before it is linked to the view below, so the view never
    // appears with a missing name or header.
    auto file = std::make_shared<CryptContext>(CryptContext{context->password, *stored});
    file->state->plain_name.set(name);
    file->state->header_cache.set(*info);
    // Set whether or not the header was written above, as the local write alone does not put it at
    // the storage.
    file->state->header_unpublished.set(true);
    // The view copies the stored attributes but names this object as its storage, which is what
    // brings later operations on it back here. Its name is then replaced by the plain one.
    auto view = std::make_shared<Entry>(Entry::make(stored->get_attr(), *this));
    view->set_name(std::move(name));
    // The view counts plaintext only, so it stays at 0 even when the stored file already holds its
    // header.
    view->set_size(0);
    link_decrypted_view(*stored, *view, std::move(file));
    co_return view;
}

Task<VoidResult> CryptedAPI::open_file(const Entry& entry, std::uint64_t fh, std::uint32_t flags) {
    const auto context = entry.get_crypt_context();
    if (!context) co_return fail(base_not_found());
    // The stored entry is opened under the same `fh`, so later reads, writes and the close can
    // pass the view's handle straight on.
    co_return co_await open_entry_for_read(context->base_entry, fh, flags);
}

Task<VoidResult> CryptedAPI::close_file(const Entry& entry, std::uint64_t fh) {
    const auto context = entry.get_crypt_context();
    if (!context) co_return fail(base_not_found());
    // Sealing works through `fh`, so it has to finish before the next step closes that handle.
    auto sealed = co_await vfs::crypt::seal_at_close(*context, fh);
    if (!sealed) co_return sealed;
    co_return co_await close_entry_file(context->base_entry, fh);
}

Task<VoidResult> CryptedAPI::flush_file(const Entry& entry, std::uint64_t fh) {
    const auto context = entry.get_crypt_context();
    if (!context) co_return fail(base_not_found());
    // Pending plaintext must be sealed into the stored file first; a flush before that would miss
    // the newest data.
    auto sealed = co_await vfs::crypt::seal_pending_blocks(*context, fh, true);
    if (!sealed) co_return sealed;
    // Only success or the error is passed on; any value the flush returns is dropped.
    auto flushed = co_await flush_entry_file(context->base_entry, fh);
    if (!flushed) co_return fail(flushed.error());
    co_return VoidResult{};
}

Task<Result<Bytes>> CryptedAPI::lazy_read(const Entry& entry, std::uint64_t offset, std::uint64_t length) {
    const auto context = entry.get_crypt_context();
    if (!context) co_return fail(base_not_found());
    // There is no open file here, so handle 0 is passed and the flag is true, where read() passes
    // its own handle and false.
    co_return co_await vfs::crypt::read_decrypted_range(*context, 0, offset, length, true,
                                                        vfs::entry::ReaderKind::Own);
}

Task<Result<Bytes>> CryptedAPI::read(const Entry& entry, std::uint64_t fh, std::uint64_t offset,
                                     std::uint64_t length) {
    const auto context = entry.get_crypt_context();
    if (!context) co_return fail(base_not_found());
    co_return co_await vfs::crypt::read_decrypted_range(*context, fh, offset, length, false,
                                                        vfs::entry::ReaderKind::Own);
}

// `entry` and `data` are borrowed by the coroutine, so the caller must keep both alive until the
// task has finished.
Task<Result<std::uint64_t>> CryptedAPI::write(const Entry& entry, std::uint64_t fh, std::uint64_t offset,
                                               std::span<const std::uint8_t> data) {
    const auto context = entry.get_crypt_context();
    if (!context) co_return fail(base_not_found());
    auto written = co_await vfs::crypt::write_crypt_file(*context, fh, data, offset);
    if (!written) co_return fail(written.error());
    mark_modified(context->base_entry);
    // The answer counts plaintext bytes, not sealed ones: a 10-byte write returns 10 whatever the
    // helper reports.
    co_return data.size();
}

Task<VoidResult> CryptedAPI::truncate(const Entry& entry, std::uint64_t fh, std::uint64_t size,
                                      std::uint32_t flags) {
    const auto context = entry.get_crypt_context();
    if (!context) co_return fail(base_not_found());
    auto cut = co_await vfs::crypt::set_crypt_file_len(*context, fh, size, flags);
    if (!cut) co_return cut;
    // Reached only after the new length has been set, so a failed truncate does not mark the
    // stored entry as modified.
    mark_modified(context->base_entry);
    co_return VoidResult{};
}

Task<VoidResult> CryptedAPI::set_file_times(const Entry& entry, std::optional<kit::FileTime> access_time,
                                            std::optional<kit::FileTime> write_time) {
    const auto context = entry.get_crypt_context();
    if (!context) co_return fail(base_not_found());
    const Entry& stored = context->base_entry;
    // The storage is asked first; if it refuses, the entry's own times are not touched.
    auto kept = co_await stored.get_api()->set_file_times(stored, access_time, write_time);
    if (!kept) co_return kept;
    Entry target = stored;
    target.set_times(access_time, write_time);
    co_return VoidResult{};
}

Task<Result<FileDetailProperties>> CryptedAPI::get_file_detail_properties(const Entry& entry) {
    const auto context = entry.get_crypt_context();
    if (!context) co_return fail(base_not_found());
    const Entry& stored = context->base_entry;
    // An account without a record gives an empty root, and the path is then joined to that.
    const std::string root = lookup_cloud_api_record(stored.api_name(), stored.api_user()).value_or("");
    auto props = co_await stored.get_api()->get_file_detail_properties(stored);
    if (!props) co_return props;
    // This view points into props->path, so that string must stay unchanged until the joined path
    // has been built from it.
    std::string_view relative = props->path;
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    // With its leading slashes gone, "/docs/a" is joined as "docs/a" and so lands beneath the
    // root.
    props->path = VPath(root).join(relative).str();
    co_return props;
}

SharedProvider get_crypted_api() {
    // The static is initialised once, even when several threads make the first call together, and
    // later calls share the same object.
    static const SharedProvider shared = std::make_shared<CryptedAPI>();
    return shared;
}

}  // namespace cloudapi::storages::crypted
