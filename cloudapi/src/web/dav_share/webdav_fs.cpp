#include "web/dav_share/webdav_fs.hpp"

#include <chrono>
#include <mutex>

#include "cache/dir_cache/dir_cache.hpp"
#include "vfs/change_events.hpp"
#include "vfs/crypt/crypt_context.hpp"
#include "vfs/entry/locked_folders.hpp"
#include "vfs/entry/name_rule.hpp"
#include "vfs/entry/names.hpp"
#include "vfs/entry/stored_alike.hpp"
#include "vfs/entry/write.hpp"
#include "vfs/fs/create.hpp"
#include "vfs/fs/delete.hpp"
#include "vfs/fs/file_handles.hpp"
#include "vfs/fs/name_locks.hpp"
#include "vfs/fs/process_log.hpp"
#include "vfs/fs/rename.hpp"
#include "vfs/fs/write_and_details.hpp"
#include "vfs/fs_listing.hpp"
#include "kit/logging/logging.hpp"
#include "settings/system_settings.hpp"
#include "kit/clock.hpp"
#include "kit/run_to_end.hpp"
#include "kit/runtime.hpp"
#include "kit/text_forms.hpp"
#include "vfs/virtual_file_system.hpp"
#include "web/dav_share/content_switch.hpp"
#include "web/dav_share/copy_through_tree.hpp"
#include "web/dav_share/dav_fs_error.hpp"
#include "web/dav_share/local_replace.hpp"
#include "vfs/data_folder_reach.hpp"
#include "web/dav_share/opened_dav_file.hpp"
#include "web/dav_share/staged_put.hpp"
#include "web/dav_share/staging_file.hpp"
#include "web/dav_share/log_target.hpp"

namespace cloudapi::web::dav_share {

using kit::CoreError;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::clock;
using kit::debug_quoted;
using kit::fail;
using kit::main_runtime;
using kit::spawn_blocking;
using settings::get_system_settings;
using vfs::ChangeEvent;
using vfs::VirtualFileSystem;
using vfs::find_by_path;
using vfs::refuse_data_folder_name;
using vfs::refuse_holding_data_folder;
using vfs::find_by_path_default;
using vfs::get_parent_path;
using vfs::get_subfiles;
using vfs::announce_change;
using vfs::entry::Entry;
using vfs::entry::EntryPtr;
using vfs::entry::check_new_name;
using vfs::entry::has_unstored_form;
using vfs::entry::is_stored_form_taken;
using vfs::entry::to_windows_compatible_name;
using vfs::entry::mark_copy_failed;
using vfs::entry::refuse_inside_locked_folder;
using vfs::entry::stored_alike;
using vfs::fs::ProcessInfo;
using vfs::fs::create_file;
using vfs::fs::get_diskspace;
using vfs::fs::insert_into_fh_table;
using vfs::fs::NameHold;
using vfs::fs::hold_names;
using vfs::fs::log_operation_by_process;
using vfs::fs::new_process_info;
using vfs::fs::open_file_by_path;
using vfs::fs::remove_path;
using vfs::fs::remove_path_exclusively;
using vfs::fs::AtTarget;
using vfs::fs::rename_by_path;
using vfs::fs::rename_by_path_held;
using vfs::fs::replace_through_set_aside;
using vfs::fs::truncate_by_fh;

namespace {

namespace dav = net::webdav;

constexpr const char* kProcessLabel = "WebDAV Client";
// Open modes of the handle table: read, write, write of a created file.
constexpr std::uint32_t kOpenRead = 0;
constexpr std::uint32_t kOpenWrite = 2;
constexpr std::uint32_t kOpenCreated = 258;
// The pause between a storage's copy and the listing that shows it.
constexpr std::chrono::milliseconds kCopySettleTime{500};
// The piece of a staged PUT body read at a time into its target.
constexpr std::size_t kCopyChunk = 256 * 1024;

ProcessInfo client() { return new_process_info(kProcessLabel); }

std::string_view last_component(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string join(std::string_view folder, std::string_view name) {
    std::string out(folder);
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

// The directory handle of a listing: in the handle table while the listing
// runs, and taken out however it ends, also when the client goes away and
// the listing stops at a suspension point.
class ListingHandle {
public:
    ListingHandle(VirtualFileSystem& fs, ProcessInfo process, EntryPtr folder) : fs_(fs), fh_(fs.next_fh()) {
        insert_into_fh_table(fs_, fh_, std::move(process), std::move(folder));
    }
    ListingHandle(const ListingHandle&) = delete;
    ListingHandle& operator=(const ListingHandle&) = delete;
    ~ListingHandle() {
        if (!closed_) fs_.fh_table.remove(fh_);
    }

    std::uint64_t fh() const { return fh_; }
    // Takes the handle out; false when it was no longer there.
    bool close() {
        closed_ = true;
        return fs_.fh_table.remove(fh_).has_value();
    }

private:
    VirtualFileSystem& fs_;
    std::uint64_t fh_;
    bool closed_ = false;
};

// A folder's children for PROPFIND: each becomes a DavDirEntry only when it
// is written out, and the listing lets go of it then. The entries may be
// shared with other readers of the folder (see SharedListings).
class EntryListing final : public dav::DavDirListing {
public:
    explicit EntryListing(std::vector<EntryPtr> children) : children_(std::move(children)) {}

    std::optional<dav::DavDirEntry> next() override {
        if (next_ == children_.size()) return std::nullopt;
        EntryPtr child = std::move(children_[next_++]);
        return dav::DavDirEntry{child->get_name(), metadata_of(*child)};
    }

private:
    std::vector<EntryPtr> children_;
    std::size_t next_ = 0;
};

// Writes the staging file's content into an opened file from its position.
Task<dav::DavVoid> copy_staged(dav::DavFile& file, const std::shared_ptr<StagingFile>& staged) {
    for (std::uint64_t offset = 0; offset < staged->size();) {
        auto job = [staged, offset] { return staged->read_at(offset, kCopyChunk); };
        auto chunk = co_await spawn_blocking(std::move(job));
        if (!chunk) co_return std::unexpected(to_dav_fs_error(std::move(chunk.error())));
        if (chunk->empty()) co_return std::unexpected(dav::DavError::GeneralFailure);
        offset += chunk->size();
        auto written = co_await file.write(std::move(*chunk));
        if (!written) co_return written;
    }
    co_return dav::DavVoid{};
}

template <class T>
dav::DavResult<T> mapped(Result<T> result) {
    if (!result) return std::unexpected(to_dav_fs_error(std::move(result.error())));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// A copy by the storage itself, then the destination folder listed afresh
// (once the storage shows it) so that the cache and listeners learn of it.
Task<VoidResult> copy_at_the_storage(std::shared_ptr<VirtualFileSystem> fs, ProcessInfo process,
                                     EntryPtr source, EntryPtr dest, std::string dest_folder) {
    std::vector<Entry> batch{*source};
    auto copied = co_await dest->get_api()->copy_entries(std::move(batch), *dest);
    if (!copied) co_return copied;
    co_await clock().sleep(kCopySettleTime);
    auto listed = co_await get_subfiles(*fs, process, dest_folder, true, true, true);
    if (!listed) co_return std::unexpected(listed.error());
    co_return VoidResult{};
}

// A new folder at `path`, for a replace that has set the old entry aside.
Task<VoidResult> make_empty_folder(std::shared_ptr<VirtualFileSystem> fs, std::string path) {
    auto created = co_await cloudapi::vfs::fs::create_dir(*fs, client(), path, true);
    if (!created) co_return std::unexpected(created.error());
    co_return VoidResult{};
}

// Fails when an entry holds `path`, with `refusal`.
Task<VoidResult> refuse_taken(VirtualFileSystem& fs, const std::string& path, const std::string& refusal,
                              ErrorKind kind) {
    auto found = co_await find_by_path_default(fs, path);
    if (found) co_return fail(kind, refusal);
    if (found.error().kind() != ErrorKind::NotFound) co_return std::unexpected(found.error());
    co_return VoidResult{};
}

// A copy by the storage under the source's name (`landing`), renamed to
// `to` when that is another name, as one change: the locks of both names
// are held from the check that the landing name is free to the rename,
// and the change runs to its end however the client ends. A copy that
// cannot take the destination's name is deleted again, so the landing name
// never keeps it.
Task<VoidResult> copy_by_the_storage(std::shared_ptr<VirtualFileSystem> fs, ProcessInfo process,
                                     EntryPtr source, EntryPtr dest, std::string dest_folder,
                                     std::string landing, std::string to, bool overwrite) {
    std::vector<std::string> names{landing, to};
    const NameHold hold = co_await hold_names(std::move(names));
    const bool renamed_after = landing != to;
    std::string exists = "copy to " + debug_quoted(to) + " refused: it exists";
    std::string on_the_way = "copy to " + debug_quoted(to) + " refused: " + debug_quoted(landing) +
                             " would be replaced on the way";
    const ErrorKind landing_kind = renamed_after ? ErrorKind::PermissionDenied : ErrorKind::AlreadyExists;
    auto landing_free = co_await refuse_taken(*fs, landing, renamed_after ? on_the_way : exists, landing_kind);
    if (!landing_free) co_return landing_free;
    if (renamed_after && !overwrite) {
        auto to_free = co_await refuse_taken(*fs, to, exists, ErrorKind::AlreadyExists);
        if (!to_free) co_return to_free;
    }
    auto copied = co_await copy_at_the_storage(fs, process, std::move(source), std::move(dest), dest_folder);
    if (!copied || !renamed_after) co_return copied;
    auto renamed = co_await rename_by_path_held(*fs, process, landing, to, true,
                                                overwrite ? AtTarget::ReplaceWhole : AtTarget::Refuse);
    if (renamed) co_return VoidResult{};
    TV_ERROR(kLogTarget, "copy to {}: the copy at {} not renamed, deleting it: {}", debug_quoted(to),
             debug_quoted(landing), renamed.error().display());
    auto removed = co_await remove_path(*fs, process, landing, false, true, false);
    if (!removed) {
        TV_ERROR(kLogTarget, "copy to {}: the copy at {} not deleted: {}", debug_quoted(to),
                 debug_quoted(landing), removed.error().display());
    }
    co_return std::unexpected(renamed.error());
}

}  // namespace

WebDavFs::WebDavFs(std::shared_ptr<VirtualFileSystem> fs, std::string root, bool read_only)
    : fs_(std::move(fs)), root_(std::move(root)), read_only_(read_only) {
    // The share is set up at start-up: staging files an earlier run left go then.
    static std::once_flag swept;
    std::call_once(swept, [] { main_runtime().spawn(sweep_staging_files()); });
}

std::string WebDavFs::map_path(std::string_view dav_path) const {
    if (dav_path.size() > 1 && dav_path.back() == '/') dav_path.remove_suffix(1);
    if (!dav_path.empty() && dav_path.front() == '/') dav_path.remove_prefix(1);
    if (dav_path.empty()) return root_;
    return join(root_, dav_path);
}

Task<dav::DavResult<std::unique_ptr<dav::DavFile>>> WebDavFs::open(std::string path, dav::OpenOptions options) {
    auto opened = co_await open_target(std::move(path), options);
    if (!opened) co_return std::unexpected(opened.error());
    co_return std::unique_ptr<dav::DavFile>(std::move(opened->file));
}

Task<dav::DavResult<WebDavFs::OpenedTarget>> WebDavFs::open_target(std::string path, dav::OpenOptions options) {
    const bool writing = options.write || options.append || options.truncate || options.create || options.create_new;
    if (writing && read_only_) co_return std::unexpected(dav::DavError::Forbidden);
    const std::string full = map_path(path);
    Result<std::pair<std::uint64_t, EntryPtr>> opened = fail(ErrorKind::NotFound, "not opened");
    bool created = false;
    if (options.create) {
        opened = co_await create_file(*fs_, client(), full, kOpenCreated);
        created = opened.has_value();
        // Only a file that is there already is opened instead: any other
        // refusal (a name too long once stored, a locked encrypted folder)
        // is the answer.
        if (!opened && !options.create_new && opened.error().kind() == ErrorKind::AlreadyExists) {
            opened = co_await open_file_by_path(*fs_, client(), full, kOpenCreated);
        }
    } else {
        opened = co_await open_file_by_path(*fs_, client(), full, writing ? kOpenWrite : kOpenRead);
    }
    if (!opened) co_return std::unexpected(to_dav_fs_error(std::move(opened.error())));
    auto [fh, entry] = std::move(*opened);
    auto file = std::make_unique<OpenedDavFile>(fs_, fh, entry);
    // A replaced file must not keep the tail of its longer old content.
    if (options.truncate && !created && entry->get_size() > 0) {
        auto truncated = co_await truncate_by_fh(*fs_, fh, 0);
        if (!truncated) co_return std::unexpected(to_dav_fs_error(std::move(truncated.error())));
    }
    co_return OpenedTarget{std::move(file), std::move(entry), created};
}

Task<dav::DavResult<std::unique_ptr<dav::DavPutBody>>> WebDavFs::begin_put(std::string path) {
    if (read_only_) co_return std::unexpected(dav::DavError::Forbidden);
    const std::filesystem::path folder = get_system_settings().temp_file_location;
    auto job = [folder] { return StagingFile::create(folder); };
    auto staged = co_await spawn_blocking(std::move(job));
    if (!staged) {
        TV_ERROR(kLogTarget, "put {} failed: {}", debug_quoted(path), staged.error().diagnostic());
        co_return std::unexpected(to_dav_fs_error(std::move(staged.error())));
    }
    co_return std::make_unique<StagedPut>(*this, std::move(path), std::move(*staged));
}

Task<dav::DavVoid> WebDavFs::replace_content(std::string path, std::shared_ptr<StagingFile> staged) {
    // A local folder's file is replaced by a rename, so that a failed copy
    // (a full disk) never leaves it half written.
    // A new file there goes the same way, so that a crash never leaves a
    // part of it under its name.
    if (!read_only_) {
        const std::string full = map_path(path);
        // The name is this PUT's from its look-up to its last change, as in
        // every change of the tree (a delete of it waits); a new file of a
        // cloud storage is made below by create_file, which holds it itself.
        std::vector<std::string> names{full};
        const NameHold hold = co_await hold_names(std::move(names));
        auto existing = co_await find_by_path(*fs_, full, false, false);
        const std::string written(last_component(full));
        // A file stored earlier under the Windows-compatible form of the
        // name: the new one goes under the name as written, then the old
        // one goes.
        EntryPtr superseded;
        if (existing && is_local_folder_file(**existing) && has_unstored_form(written) &&
            (*existing)->get_name() == to_windows_compatible_name(written)) {
            superseded = std::move(*existing);
            existing = fail(ErrorKind::NotFound, "stored under another form");
        }
        if (existing && is_local_folder_file(**existing)) {
            auto replaced = co_await replace_local_file(**existing, staged);
            if (!replaced) {
                TV_ERROR(kLogTarget, "put {} failed: {}", debug_quoted(path), replaced.error().diagnostic());
                co_return std::unexpected(to_dav_fs_error(std::move(replaced.error())));
            }
            co_await announce_change(*fs_, ChangeEvent::replaced_file((*existing)->get_path()), true);
            co_return dav::DavVoid{};
        }
        if (existing && switches_content(**existing)) {
            auto switched = co_await switch_in_content(*existing, staged, client());
            if (!switched) {
                TV_ERROR(kLogTarget, "put {} failed: {}", debug_quoted(path), switched.error().diagnostic());
                co_return std::unexpected(to_dav_fs_error(std::move(switched.error())));
            }
            co_await announce_change(*fs_, ChangeEvent::replaced_file((*existing)->get_path()), true);
            co_return dav::DavVoid{};
        }
        const auto parent_path = get_parent_path(full);
        if (!existing && existing.error().kind() == ErrorKind::NotFound && parent_path) {
            auto folder = co_await find_by_path(*fs_, *parent_path, false, false);
            if (folder && is_local_folder_dir(**folder)) {
                auto created = check_new_name(*(*folder)->get_api(), written);
                if (created) created = refuse_data_folder_name(**folder, written);
                if (created) created = co_await refuse_inside_locked_folder(**folder, written);
                if (created) created = co_await create_local_file(**folder, written, staged);
                if (created && superseded) {
                    created = co_await remove_path(*fs_, client(), superseded->get_path(), false, true, false);
                }
                if (!created) {
                    TV_ERROR(kLogTarget, "put {} failed: {}", debug_quoted(path), created.error().diagnostic());
                    co_return std::unexpected(to_dav_fs_error(std::move(created.error())));
                }
                fs_->dir_cache.remove_cached_ancestor_listings(kit::VPath(full));
                send_change_event(*fs_, ChangeEvent::created(full, false), true);
                co_return dav::DavVoid{};
            }
        }
    }
    // A new file elsewhere: a failed copy or commit marks the local copy
    // failed, its release uploads nothing and the new name goes.
    dav::OpenOptions options{.write = true, .truncate = true, .create = true, .size = staged->size()};
    auto opened = co_await open_target(path, options);
    if (!opened) co_return std::unexpected(opened.error());
    auto done = co_await copy_staged(*opened->file, staged);
    if (done) done = co_await opened->file->flush();
    // A PUT replaces the whole file or nothing: what it wrote before it
    // failed is never uploaded, even over content that waits for its upload.
    if (!done) {
        mark_copy_failed(*opened->entry, done.error() == dav::DavError::InsufficientStorage
                                             ? CoreError(ErrorKind::InsufficientStorage, "put " + path + " found no room")
                                             : CoreError(ErrorKind::GeneralFailure, "put " + path + " failed"));
    }
    if (!done && opened->created) {
        // Removed while the handle is still open: its release then finds
        // nothing to close or to queue.
        auto removed = co_await remove_path(*fs_, client(), map_path(path), false, true, false);
        if (!removed) {
            TV_ERROR(kLogTarget, "put {} failed and the new file stays: {}", debug_quoted(path),
                     removed.error().diagnostic());
        }
    }
    co_return done;
}

Task<dav::DavResult<std::unique_ptr<dav::DavDirListing>>> WebDavFs::read_dir(std::string path) {
    const std::string full = map_path(path);
    auto folder = co_await find_by_path(*fs_, full, false, false);
    if (!folder) co_return std::unexpected(to_dav_fs_error(std::move(folder.error())));
    if (!(*folder)->is_dir()) {
        co_return std::unexpected(
            to_dav_fs_error(CoreError(ErrorKind::NotADirectory, "can't open a file as directory: " + full)));
    }
    // Opened as a directory handle, as the drive does, so the listing shows
    // in the handle table while it runs.
    const ProcessInfo process = client();
    ListingHandle handle(*fs_, process, *folder);
    if (!fs_->fh_table.lookup(handle.fh())) {
        co_return std::unexpected(to_dav_fs_error(CoreError(ErrorKind::NotFound, "fh not found ")));
    }
    auto children = co_await get_subfiles(*fs_, process, (*folder)->get_path(), false, true, true);
    if (!handle.close()) {
        co_return std::unexpected(to_dav_fs_error(
            CoreError(ErrorKind::NotFound, "close_dir error, fh " + std::to_string(handle.fh()) + " not found")));
    }
    if (!children) co_return std::unexpected(to_dav_fs_error(std::move(children.error())));
    co_return std::make_unique<EntryListing>(std::move(*children));
}

Task<dav::DavResult<dav::DavMetaData>> WebDavFs::metadata(std::string path) {
    auto entry = co_await find_by_path(*fs_, map_path(path), false, false);
    if (!entry) co_return std::unexpected(to_dav_fs_error(std::move(entry.error())));
    dav::DavMetaData meta = metadata_of(**entry);
    const auto parent = (*entry)->get_parent();
    meta.fixed = (*entry)->qualify_id() || (parent && parent->is_root());
    co_return meta;
}

namespace {

// Whether others may change what the storage of `entry` holds behind us.
bool written_elsewhere(const Entry& entry) {
    const auto context = entry.get_crypt_context();
    const auto storage = context ? context->base_entry.get_api() : entry.get_api();
    return storage->is_cloud_account() && !storage->is_local();
}

}  // namespace

Task<dav::DavResult<dav::DavMetaData>> WebDavFs::fresh_metadata(std::string path) {
    const std::string full = map_path(path);
    auto entry = co_await find_by_path(*fs_, full, false, false);
    const bool pending = entry && (*entry)->get_local_entry();
    auto parent_path = get_parent_path(full);
    if (!pending && parent_path) {
        auto folder = co_await find_by_path(*fs_, *parent_path, false, false);
        if (folder && (*folder)->is_dir() && !(*folder)->is_root() && written_elsewhere(**folder)) {
            TV_DEBUG(kLogTarget, "a change of {} on a condition lists {} again first", debug_quoted(full),
                     debug_quoted(*parent_path));
            (void)co_await cache::dir_cache::dir_cache().expire_item(kit::VPath((*folder)->get_path()));
            (void)co_await (*folder)->fetch_children_by_path(true, false, true);
        }
    }
    co_return co_await metadata(std::move(path));
}

Task<dav::DavVoid> WebDavFs::create_dir(std::string path) {
    if (read_only_) co_return std::unexpected(dav::DavError::Forbidden);
    auto created = co_await cloudapi::vfs::fs::create_dir(*fs_, client(), map_path(path), true);
    if (!created) co_return std::unexpected(to_dav_fs_error(std::move(created.error())));
    co_return dav::DavVoid{};
}

Task<dav::DavVoid> WebDavFs::replace_with_dir(std::string path) {
    if (read_only_) co_return std::unexpected(dav::DavError::Forbidden);
    const std::string full = map_path(path);
    std::function<Task<VoidResult>()> make = [fs = fs_, full] { return make_empty_folder(fs, full); };
    const ProcessInfo process = client();
    auto replaced = co_await replace_through_set_aside(*fs_, process, full, std::move(make), true);
    co_return mapped(std::move(replaced));
}

Task<dav::DavVoid> WebDavFs::remove_dir(std::string path) {
    if (read_only_) co_return std::unexpected(dav::DavError::Forbidden);
    co_return mapped(co_await remove_path_exclusively(*fs_, client(), map_path(path), false, true, false));
}

Task<dav::DavVoid> WebDavFs::remove_file(std::string path) { co_return co_await remove_dir(std::move(path)); }

Task<dav::DavVoid> WebDavFs::rename(std::string from, std::string to, bool overwrite) {
    if (read_only_) co_return std::unexpected(dav::DavError::Forbidden);
    const AtTarget at_target = overwrite ? AtTarget::ReplaceWhole : AtTarget::Refuse;
    auto renamed =
        co_await rename_by_path(*fs_, client(), map_path(from), map_path(to), true, at_target);
    // The stored form of the name is another file's: with Overwrite: F
    // answered as a taken name is.
    if (!renamed && !overwrite && is_stored_form_taken(renamed.error())) {
        co_return std::unexpected(dav::DavError::Taken);
    }
    if (!renamed) co_return std::unexpected(to_dav_fs_error(std::move(renamed.error())));
    co_return dav::DavVoid{};
}

Task<dav::DavVoid> WebDavFs::check_copy(std::string from, std::string to) {
    if (read_only_) co_return std::unexpected(dav::DavError::Forbidden);
    const std::string source = map_path(from);
    const std::string target = map_path(to);
    if (last_component(source).empty()) co_return std::unexpected(dav::DavError::NotFound);
    auto source_parent = get_parent_path(source);
    auto target_parent = get_parent_path(target);
    // A copy within one folder would only change the name: refused.
    if ((!source_parent && !target_parent) ||
        (source_parent && target_parent && *source_parent == *target_parent)) {
        co_return std::unexpected(dav::DavError::Forbidden);
    }
    if (!target_parent) co_return std::unexpected(dav::DavError::NotFound);
    auto plan = co_await plan_copy(source, target);
    if (!plan) co_return std::unexpected(to_dav_fs_error(std::move(plan.error())));
    co_return dav::DavVoid{};
}

Task<dav::DavVoid> WebDavFs::copy(std::string from, std::string to, bool overwrite) {
    auto allowed = co_await check_copy(from, to);
    if (!allowed) co_return allowed;
    co_return mapped(co_await copy_entry(map_path(from), map_path(to), overwrite));
}

// Copies made by their storage land under the source's name in the
// destination folder and are renamed to the destination's name afterwards.
// Nothing but the destination may change, so a landing name that is taken
// by another entry refuses the copy.
Task<Result<WebDavFs::CopyPlan>> WebDavFs::plan_copy(const std::string& from, const std::string& to) {
    CopyPlan plan;
    plan.dest_folder = *get_parent_path(to);
    plan.landing = join(plan.dest_folder, last_component(from));
    auto dest = co_await find_by_path_default(*fs_, plan.dest_folder);
    if (!dest) co_return std::unexpected(dest.error());
    if (!(*dest)->is_dir()) co_return fail(ErrorKind::NotADirectory, plan.dest_folder + " is not a directory");
    plan.dest = std::move(*dest);
    const std::vector<std::string> names{std::string(last_component(from)), std::string(last_component(to))};
    for (const auto& name : names) {
        auto open = co_await refuse_inside_locked_folder(*plan.dest, name);
        if (!open) co_return std::unexpected(open.error());
    }
    auto source = co_await find_by_path_default(*fs_, from);
    if (!source) co_return std::unexpected(source.error());
    plan.source = std::move(*source);
    if (auto into = refuse_data_folder_name(*plan.dest, last_component(to)); !into) co_return std::unexpected(into.error());
    if (auto out_of = refuse_holding_data_folder(*plan.source); !out_of) co_return std::unexpected(out_of.error());
    plan.server_side = stored_alike(*plan.source, *plan.dest) && plan.source->get_api()->supports_copy();
    // A copy through the tree is made at its destination's name itself.
    if (plan.landing == to || !plan.server_side) co_return plan;
    auto taken = co_await find_by_path_default(*fs_, plan.landing);
    if (taken) {
        co_return fail(ErrorKind::PermissionDenied,
                       "copy to " + debug_quoted(to) + " refused: " + debug_quoted(plan.landing) +
                           " would be replaced on the way");
    }
    if (taken.error().kind() != ErrorKind::NotFound) co_return std::unexpected(taken.error());
    co_return plan;
}

// An entry at the destination is replaced only by the finished copy: the
// copy lands beside it and is renamed over it, or, where it can only land
// under the destination's own name, the entry waits set aside until the
// copy is there. A file or a folder that no storage copies by itself is
// copied through the tree before the answer: a 2xx says the copy exists.
Task<VoidResult> WebDavFs::copy_entry(std::string from, std::string to, bool overwrite) {
    const ProcessInfo process = client();
    auto planned = co_await plan_copy(from, to);
    if (!planned) co_return std::unexpected(planned.error());
    const CopyPlan plan = std::move(*planned);
    auto existing = co_await find_by_path_default(*fs_, to);
    if (!existing && existing.error().kind() != ErrorKind::NotFound) {
        co_return std::unexpected(existing.error());
    }
    const bool taken = existing.has_value();
    if (taken && !overwrite) {
        co_return fail(ErrorKind::AlreadyExists, "copy to " + debug_quoted(to) + " refused: it exists");
    }
    const std::vector<std::string> logged{from};
    log_operation_by_process(*fs_, "copy", process, logged, plan.dest_folder, false);
    const EntryPtr& entry = plan.source;
    if (!plan.server_side) {
        // Its own task: a client that leaves drops only the answer.
        auto copy = copy_through_tree(fs_, process, entry->get_path(), to, entry->is_dir(), taken);
        co_return co_await kit::run_to_end(std::move(copy));
    }
    // The storage would copy the content it holds, not what is being
    // written here: the client must hear that nothing was copied.
    if (entry->get_local_entry()) {
        co_return fail(ErrorKind::GeneralFailure,
                       "copy of " + debug_quoted(from) + " refused: its content is still being written");
    }
    if (plan.landing == to && taken) {
        auto copy_at_storage = [fs = fs_, process, source = plan.source, dest = plan.dest,
                                folder = plan.dest_folder] {
            return copy_at_the_storage(fs, process, source, dest, folder);
        };
        co_return co_await replace_through_set_aside(*fs_, process, to, copy_at_storage, true);
    }
    // Its own task: a client that leaves drops only the answer.
    auto copy = copy_by_the_storage(fs_, process, plan.source, plan.dest, plan.dest_folder, plan.landing, to,
                                    overwrite);
    co_return co_await kit::run_to_end(std::move(copy));
}

Task<dav::DavResult<dav::DavQuota>> WebDavFs::quota() {
    auto space = co_await get_diskspace(*fs_, client(), root_);
    if (!space) co_return std::unexpected(to_dav_fs_error(std::move(space.error())));
    co_return dav::DavQuota{space->used, space->total};
}

}  // namespace cloudapi::web::dav_share
