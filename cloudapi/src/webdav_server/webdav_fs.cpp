/*
 * Serves WebDAV file operations from the virtual file system below root_. A request path goes
 * through map_path into a path of the tree, the matching tree operation runs under a "WebDAV
 * Client" process info, and its error is turned into a DAV error. With read_only_ set, the
 * operations that would change something answer Forbidden before they touch the tree. Copying is
 * the one operation with several stages: check_copy rules out what cannot work, then copy_entry
 * either lets the storage copy at once or queues a background task.
 */
#include "webdav_server/webdav_fs.hpp"

#include <chrono>

#include "fs/create.hpp"
#include "fs/delete.hpp"
#include "fs/file_handles.hpp"
#include "fs/process_log.hpp"
#include "fs/rename.hpp"
#include "fs/write_and_details.hpp"
#include "fs_listing.hpp"
#include "system_tasks.hpp"
#include "util/clock.hpp"
#include "util/text_forms.hpp"
#include "virtual_file_system.hpp"
#include "webdav_server/dav_fs_error.hpp"
#include "webdav_server/dav_names.hpp"
#include "webdav_server/opened_dav_file.hpp"

namespace cloudapi::webdav_server {

namespace {

namespace dav = net::webdav;

constexpr const char* kProcessLabel = "WebDAV Client";
// Open modes of the handle table: read, write, write of a created file.
constexpr std::uint32_t kOpenRead = 0;
constexpr std::uint32_t kOpenWrite = 2;
constexpr std::uint32_t kOpenCreated = 258;
// A copy to another account waits this long before it starts.
constexpr std::uint64_t kCopyTaskDelaySecs = 5;
// The pause between a storage's copy and the listing that shows it.
constexpr std::chrono::milliseconds kCopySettleTime{500};

ProcessInfo client() { return new_process_info(kProcessLabel); }

// "/a/b.txt" gives "b.txt", a path without a slash comes back whole, and "/a/" gives an empty
// name.
std::string_view last_component(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Adds a slash only where one is lacking: "/" and "x" give "/x", "/a" and "x" give "/a/x", and an
// empty folder also gives "/x".
std::string join(std::string_view folder, std::string_view name) {
    std::string out(folder);
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

// Carries a tree result over to the DAV side: the error is translated, a value is moved out, and a
// void result becomes an empty success.
template <class T>
dav::DavResult<T> mapped(Result<T> result) {
    if (!result) return std::unexpected(to_dav_fs_error(std::move(result.error())));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

}  // namespace

WebDavFs::WebDavFs(std::shared_ptr<VirtualFileSystem> fs, std::string root, bool read_only)
    : fs_(std::move(fs)), root_(std::move(root)), read_only_(read_only) {}

// With root_ "/A", "/docs/" loses both outer slashes and gives "/A/docs" as long as tree_form
// leaves the name alone; "/" and an empty path give root_ itself. One slash at each end is
// removed, no more.
std::string WebDavFs::map_path(std::string_view dav_path) const {
    if (dav_path.size() > 1 && dav_path.back() == '/') dav_path.remove_suffix(1);
    if (!dav_path.empty() && dav_path.front() == '/') dav_path.remove_prefix(1);
    if (dav_path.empty()) return root_;
    return join(root_, tree_form(dav_path));
}

Task<dav::DavResult<std::unique_ptr<dav::DavFile>>> WebDavFs::open(std::string path, dav::OpenOptions options) {
    // One of these flags is enough to count as writing, so a read-only share refuses truncate or
    // create even when write is not set.
    const bool writing = options.write || options.append || options.truncate || options.create || options.create_new;
    if (writing && read_only_) co_return std::unexpected(dav::DavError::Forbidden);
    const std::string full = map_path(path);
    // Only a placeholder, since a Result has to hold something; both branches below replace it.
    Result<std::pair<std::uint64_t, EntryPtr>> opened = fail(ErrorKind::NotFound, "not opened");
    bool created = false;
    if (options.create) {
        // Creation is tried first. If it fails for whatever reason and create_new is not set, the
        // path is opened as an existing file instead; with create_new the creation error stands.
        opened = co_await create_file(*fs_, client(), full, kOpenCreated);
        // Remembered so that a file just created is not truncated below.
        created = opened.has_value();
        if (!opened && !options.create_new) {
            opened = co_await open_file_by_path(*fs_, client(), full, kOpenCreated);
        }
    } else {
        opened = co_await open_file_by_path(*fs_, client(), full, writing ? kOpenWrite : kOpenRead);
    }
    if (!opened) co_return std::unexpected(to_dav_fs_error(std::move(opened.error())));
    auto [fh, entry] = std::move(*opened);
    // The handle gets its owner before the truncation, so the error return below destroys that
    // object instead of dropping a bare handle number.
    auto file = std::make_unique<OpenedDavFile>(fs_, fh, entry);
    // A replaced file must not keep the tail of its longer old content.
    if (options.truncate && !created && entry->get_size() > 0) {
        auto truncated = co_await truncate_by_fh(*fs_, fh, 0);
        if (!truncated) co_return std::unexpected(to_dav_fs_error(std::move(truncated.error())));
    }
    co_return std::unique_ptr<dav::DavFile>(std::move(file));
}

// Looks up the folder, holds a handle on it for the time of the listing, and returns the children
// with their names in client_form, the counterpart of tree_form in map_path.
Task<dav::DavResult<std::vector<dav::DavDirEntry>>> WebDavFs::read_dir(std::string path) {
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
    const std::uint64_t fh = fs_->next_fh();
    insert_into_fh_table(*fs_, fh, process, *folder);
    // Confirms that the handle really is in the table before the listing starts.
    if (!fs_->fh_table.lookup(fh)) {
        co_return std::unexpected(to_dav_fs_error(CoreError(ErrorKind::NotFound, "fh not found ")));
    }
    auto children = co_await get_subfiles(*fs_, process, (*folder)->get_path(), false, true, true);
    // The handle is removed before the listing's result is looked at, so a failed listing does not
    // leave it behind. If the removal fails, that error is reported even when the listing
    // succeeded.
    if (!fs_->fh_table.remove(fh)) {
        co_return std::unexpected(to_dav_fs_error(
            CoreError(ErrorKind::NotFound, "close_dir error, fh " + std::to_string(fh) + " not found")));
    }
    if (!children) co_return std::unexpected(to_dav_fs_error(std::move(children.error())));
    std::vector<dav::DavDirEntry> out;
    out.reserve(children->size());
    for (const EntryPtr& child : *children) out.push_back({client_form(child->get_name()), metadata_of(*child)});
    co_return out;
}

Task<dav::DavResult<dav::DavMetaData>> WebDavFs::metadata(std::string path) {
    auto entry = co_await find_by_path(*fs_, map_path(path), false, false);
    if (!entry) co_return std::unexpected(to_dav_fs_error(std::move(entry.error())));
    co_return metadata_of(**entry);
}

Task<dav::DavVoid> WebDavFs::create_dir(std::string path) {
    if (read_only_) co_return std::unexpected(dav::DavError::Forbidden);
    auto created = co_await cloudapi::create_dir(*fs_, client(), map_path(path), true);
    if (!created) co_return std::unexpected(to_dav_fs_error(std::move(created.error())));
    co_return dav::DavVoid{};
}

// Serves files as well as folders, as remove_file forwards to it; the kind of the entry is not
// checked here.
Task<dav::DavVoid> WebDavFs::remove_dir(std::string path) {
    if (read_only_) co_return std::unexpected(dav::DavError::Forbidden);
    co_return mapped(co_await remove_path(*fs_, client(), map_path(path), false, true, false));
}

Task<dav::DavVoid> WebDavFs::remove_file(std::string path) { co_return co_await remove_dir(std::move(path)); }

Task<dav::DavVoid> WebDavFs::rename(std::string from, std::string to) {
    if (read_only_) co_return std::unexpected(dav::DavError::Forbidden);
    auto renamed = co_await rename_by_path(*fs_, client(), map_path(from), map_path(to), true);
    if (!renamed) co_return std::unexpected(to_dav_fs_error(std::move(renamed.error())));
    co_return dav::DavVoid{};
}

// Settles what can be told from the two paths alone, without a lookup. copy_entry relies on it: it
// dereferences the target's parent path without a test of its own.
dav::DavVoid WebDavFs::check_copy(const std::string& from, const std::string& to) const {
    if (read_only_) return std::unexpected(dav::DavError::Forbidden);
    const std::string source = map_path(from);
    const std::string target = map_path(to);
    // Happens when the share's root is "/" and the source is that root: there is no name under
    // which a copy could land.
    if (last_component(source).empty()) return std::unexpected(dav::DavError::NotFound);
    auto source_parent = get_parent_path(source);
    auto target_parent = get_parent_path(target);
    // A copy within one folder would only change the name: refused.
    if ((!source_parent && !target_parent) ||
        (source_parent && target_parent && *source_parent == *target_parent)) {
        return std::unexpected(dav::DavError::Forbidden);
    }
    // The source has a parent here but the target has none, so there is no folder to copy into.
    if (!target_parent) return std::unexpected(dav::DavError::NotFound);
    return {};
}

Task<dav::DavVoid> WebDavFs::copy(std::string from, std::string to) {
    if (auto allowed = check_copy(from, to); !allowed) co_return allowed;
    co_return mapped(co_await copy_entry(map_path(from), map_path(to)));
}

// Copies into the target's folder under the source's name, then renames if the target's name
// differs. For "/x/a.txt" to "/y/b.txt" the copy lands as "/y/a.txt" and is renamed to "/y/b.txt".
// Call it only after check_copy has allowed the pair.
Task<VoidResult> WebDavFs::copy_entry(std::string from, std::string to) {
    const ProcessInfo process = client();
    const std::string dest_folder = *get_parent_path(to);
    const std::string landing = join(dest_folder, last_component(from));
    const std::vector<std::string> logged{from};
    // Logged before the lookups, so an attempt that fails is in the log too.
    log_operation_by_process(*fs_, "copy", process, logged, dest_folder, false);
    auto dest = co_await find_by_path_default(*fs_, dest_folder);
    if (!dest) co_return std::unexpected(dest.error());
    if (!(*dest)->is_dir()) co_return fail(ErrorKind::NotADirectory, dest_folder + " is not a directory");
    const auto dest_storage = (*dest)->get_api();
    auto source = co_await find_by_path_default(*fs_, from);
    if (!source) co_return std::unexpected(source.error());
    const EntryPtr entry = std::move(*source);
    const auto source_storage = entry->get_api();
    // The storage can copy by itself only when both ends have the same API name and user and it
    // supports copying.
    const bool server_side = source_storage->is_same_api(dest_storage->api_name(), dest_storage->api_user()) &&
                             source_storage->supports_copy();
    if (server_side) {
        // The storage would copy the content it holds, not what is being
        // written here: the client must hear that nothing was copied.
        if (entry->get_local_entry()) {
            co_return fail(ErrorKind::GeneralFailure,
                           "copy of " + debug_quoted(from) + " refused: its content is still being written");
        }
        std::vector<Entry> batch{*entry};
        auto copied = co_await dest_storage->copy_entries(std::move(batch), **dest);
        if (!copied) co_return copied;
        // The copy is made in the storage, so the tree learns of it only through the listing that
        // follows. The rename below addresses the new entry by its landing path, hence pause,
        // listing and rename in this order.
        co_await clock().sleep(kCopySettleTime);
        auto listed = co_await get_subfiles(*fs_, process, dest_folder, true, true, true);
        if (!listed) co_return std::unexpected(listed.error());
    } else {
        // The background copy lands under the source's name, later: a new
        // name cannot be given to it now, so such a copy is refused before
        // anything is queued rather than reported failed after.
        if (landing != to) {
            co_return fail(ErrorKind::PermissionDenied,
                           "copy to another account under a new name is not possible: " + debug_quoted(to));
        }
        auto task = add_walkthrough_folder_task(false, entry->get_path(), entry->get_size(), entry->is_dir(),
                                                dest_folder, kCopyTaskDelaySecs);
        if (!task) co_return std::unexpected(task.error());
        // Success here means that the task is queued; the content is not copied yet.
        co_return VoidResult{};
    }
    // Reached only after a copy within the storage, as the background branch has returned by now.
    // When the names are equal, the copy is already in place.
    if (landing != to) {
        auto renamed = co_await rename_by_path(*fs_, process, landing, to, true);
        if (!renamed) co_return std::unexpected(renamed.error());
    }
    co_return VoidResult{};
}

// Reports the space of root_, whatever path the client has asked about.
Task<dav::DavResult<dav::DavQuota>> WebDavFs::quota() {
    auto space = co_await get_diskspace(*fs_, client(), root_);
    if (!space) co_return std::unexpected(to_dav_fs_error(std::move(space.error())));
    co_return dav::DavQuota{space->used, space->total};
}

}  // namespace cloudapi::webdav_server
