/*
 * Serves a directory tree of the local disk as a CloudProvider: path_of turns an entry's id into a
 * path, and the disk work then runs as a job on the blocking pool. Open files sit in a table keyed
 * by fh; writes, truncates, flushes and reads use that descriptor when there is one and otherwise
 * open the file by path. An upload goes through prepare_partial_upload, which finds or creates a
 * partial file beside the final one, then upload_to_partial copies the missing bytes and renames
 * it. A second table, keyed by the final path, keeps the partial file's descriptor between these
 * steps.
 */
#include "storages/apilocalfile.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <utility>
#include <variant>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vfs/local_disk/local_ops.hpp"
#include "storages/apilocalfile/file_mode.hpp"
#include "storages/apilocalfile/login_record.hpp"
#include "storages/apilocalfile/upload_info.hpp"
#include "vfs/entry/read.hpp"
#include "vfs/virtual_file_system.hpp"
#include "http_client/http_client.hpp"
#include "kit/logging/logging.hpp"
#include "kit/private_files.hpp"
#include "platform/os_text.hpp"
#include "settings/system_settings.hpp"
#include "transfers/queue/transfer_task.hpp"
#include "kit/async_semaphore.hpp"
#include "kit/runtime.hpp"
#include "kit/text_forms.hpp"

// g++ 12 takes the coroutine frames' own allocation functions (Asio's
// recycling allocator) for mismatched ones when it inlines a frame: a false
// report.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace cloudapi::storages {

using http_client::get_http_client;
using kit::AsyncMutexGuard;
using kit::AsyncSemaphore;
using kit::BackgroundTaskFailed;
using kit::Cell;
using kit::CoreError;
using kit::ErrorKind;
using kit::FacilityError;
using kit::FileTime;
using kit::RapidUploadFailure;
using kit::Result;
using kit::Task;
using kit::UploadFailure;
using kit::VoidResult;
using kit::debug_quoted;
using kit::fail;
using kit::make_error;
using kit::spawn_blocking;
using settings::get_system_settings;
using apilocalfile::LocalFileHandle;
using vfs::local_disk::LocalItem;
using vfs::local_disk::LocalMetadata;
using vfs::local_disk::LocalPath;
using vfs::local_disk::UniqueFd;
using apilocalfile::UploadInfo;
using vfs::local_disk::copy_local_path;
using apilocalfile::decode_local_login_record;
using apilocalfile::encode_local_login_record;
using apilocalfile::file_length;
using apilocalfile::kPartialUploadSuffix;
using vfs::local_disk::find_local_item;
using vfs::local_disk::list_local_dir;
using vfs::local_disk::local_space;
using vfs::local_disk::make_local_dirs;
using vfs::local_disk::open_local_file;
using apilocalfile::open_options_from_flags;
using apilocalfile::read_file_at;
using vfs::local_disk::remove_local_path;
using vfs::local_disk::rename_local_path;
using vfs::local_disk::rename_local_path_if_free;
using apilocalfile::set_file_len;
using vfs::local_disk::stat_local_target;
using apilocalfile::sync_file_data;
using apilocalfile::upload_info_from_json;
using apilocalfile::upload_info_to_json;
using apilocalfile::write_file_at;
using transfers::queue::TransferTask;
using vfs::get_file_system;
using vfs::entry::Entry;
using vfs::entry::EntryAttr;
using vfs::entry::EntryPtr;
using vfs::entry::FileType;
using vfs::entry::TextCell;
using vfs::entry::entry_read;
using vfs::entry::read_file_range;
using vfs::provider::Bytes;
using vfs::provider::CloudAPIDownloaderConfig;
using vfs::provider::CloudProvider;
using vfs::provider::DownloadUrl;
using vfs::provider::EntryList;
using vfs::provider::SharedHttpClient;
using vfs::provider::SharedProvider;
using vfs::provider::SpaceInfo;

namespace {

constexpr const char* kTarget = "cloudapi::api::apilocalfile";
// Before the umask is applied: with umask 022 a new file ends up as 0644.
constexpr int kNewFileMode = 0666;
// The most an upload reads from its source at a time.
constexpr std::uint64_t kUploadChunk = 16 * 1024 * 1024;

// Runs a blocking job that returns a Result on the blocking pool; a pool
// that cannot run it gives Io "background task failed".
template <class F>
Task<std::invoke_result_t<F&>> run_blocking(F job) {
    // Stays empty only when the pool throws BackgroundTaskFailed. A failure of the job itself is a
    // value inside this optional and is handed on as it is, so callers see disk errors and pool
    // errors through the same Result.
    std::optional<std::invoke_result_t<F&>> result;
    try {
        result.emplace(co_await spawn_blocking(std::move(job)));
    } catch (const BackgroundTaskFailed&) {
    }
    if (!result) {
        co_return fail(make_error(ErrorKind::Io, "background task failed"));
    }
    co_return std::move(*result);
}

// Names looked up alone on the blocking pool at once, over every local
// folder. A flood of requests given up together (HTTP/2 streams reset by
// the thousand) waits here, where a reset cancels the wait, instead of
// queueing tens of thousands of look-ups ahead of every other blocking job.
constexpr std::size_t kLookupsAtOnce = 16;

// The static is built at the first call and shared by all LocalFsAPI instances, so the limit holds
// for the process and not for one folder.
AsyncSemaphore& lookup_permits() {
    static AsyncSemaphore permits(kLookupsAtOnce);
    return permits;
}

// Opens a file of the storage the way its own opens do: failures are logged
// ("openfile <path> error <error>").
Result<UniqueFd> open_logged(const LocalPath& path, std::uint32_t flags) {
    // The mode matters only when the flags create the file.
    auto fd = open_local_file(path, open_options_from_flags(flags), kNewFileMode);
    if (!fd) {
        TV_WARN(kTarget, "openfile {} error {}", path.native(), fd.error().display());
    }
    return fd;
}

EntryPtr make_entry(EntryAttr attr, const CloudProvider& storage) {
    return std::make_shared<Entry>(Entry::make(std::move(attr), storage));
}

EntryAttr attr_from_metadata(std::string id, std::string name, const LocalMetadata& m) {
    EntryAttr attr;
    attr.id = std::move(id);
    attr.name = std::move(name);
    attr.filetype = m.is_dir ? FileType::Directory : FileType::RegularFile;
    attr.size = m.size;
    attr.create_time = m.create_time;
    attr.access_time = m.access_time;
    attr.write_time = m.write_time;
    attr.disk_mode = vfs::entry::kDiskModeKept | m.mode;
    return attr;
}

// A Boost generator is not safe to share between threads, so each pool or worker thread keeps its
// own and no lock is needed.
std::string new_uuid_text() {
    thread_local boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

// The temporary folder of the settings as an absolute, clean path text.
std::string temp_folder_text() {
    std::filesystem::path folder = get_system_settings().temp_file_location;
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
    // When absolute() fails, the folder is used as configured. lexically_normal() resolves dots
    // but keeps a trailing slash: "/data/../tmp/" becomes "/tmp/", and the loop below cuts it to
    // "/tmp". The size check leaves the root "/" whole.
    std::string text = (ec ? folder : absolute).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

// Gives `from` the name `to` on the disk, replacing what is there or only
// where the name is free; the entry takes its new id. set_id may write the
// directory cache's database: it stays off the workers.
Task<VoidResult> rename_on_disk(LocalPath from, LocalPath to, Entry entry, NameTaken taken) {
    // The job owns both paths and its own Entry, so nothing in it refers to the waiting coroutine.
    // The id changes only after the disk has taken the new name; a failed rename leaves the entry
    // pointing at the old path.
    auto job = [from = std::move(from), to = std::move(to), entry = std::move(entry), taken]() mutable {
        auto renamed = taken == NameTaken::Replace ? rename_local_path(from, to)
                                                   : rename_local_path_if_free(from, to);
        if (renamed) {
            entry.set_id(to.id());
        }
        return renamed;
    };
    co_return co_await run_blocking(std::move(job));
}

// The default instance, built once.
LocalFsAPI& default_local_fs_api() {
    // With "/" as root the whole file system is in reach. The instance itself is not handed out:
    // get_local_fs_api() gives clones of it.
    static LocalFsAPI instance("/");
    return instance;
}

}  // namespace

// The tables and the downloader configuration sit behind shared pointers, so a copy made by
// clone_box() works on the same ones: a file opened through one clone can be read or closed
// through another. A separately built instance starts with empty tables, even for the same root.
LocalFsAPI::LocalFsAPI(std::string root)
    : root_(std::move(root)),
      openfile_table_(std::make_shared<OpenFileTable>()),
      upload_table_(std::make_shared<UploadTable>()),
      downloader_config_(std::make_shared<Cell<CloudAPIDownloaderConfig>>()) {}

// Reads back what save_to_messagepack() produced. The record is made from the root alone, so open
// files, uploads and the downloader configuration are not restored.
Result<std::shared_ptr<LocalFsAPI>> LocalFsAPI::from_login_record(
    std::span<const std::uint8_t> bytes) {
    auto root = decode_local_login_record(bytes);
    if (!root) {
        return fail(root.error());
    }
    return std::make_shared<LocalFsAPI>(std::move(*root));
}

// Null means that no file is open under fh; the read, write and flush paths take that as a sign to
// open the file by its path. The returned pointer keeps the descriptor open even if the table
// drops it meanwhile.
LocalFsAPI::HandlePtr LocalFsAPI::open_handle(std::uint64_t fh) const {
    return openfile_table_->get(fh).value_or(nullptr);
}

// The key has to be the exact text stored as UploadInfo::file_path, which prepare_partial_upload
// takes from the final path's id.
LocalFsAPI::HandlePtr LocalFsAPI::upload_handle(const std::string& final_path) const {
    return upload_table_->get(final_path).value_or(nullptr);
}

Result<LocalPath> LocalFsAPI::path_of(std::string_view id) const {
    return LocalPath::from_id(root_, id);
}

std::string LocalFsAPI::debug_text() const {
    std::vector<std::uint64_t> handles;
    openfile_table_->for_each([&](std::uint64_t fh, const HandlePtr&) { handles.push_back(fh); });
    std::vector<std::string> uploads;
    upload_table_->for_each([&](const std::string& path, const HandlePtr&) {
        uploads.push_back(debug_quoted(path));
    });
    // Doubled braces print as single ones, and the tables show their keys alone, such as
    // openfile_table: [7, 9].
    return fmt::format(
        "LocalFsAPI {{ root: {}, openfile_table: [{}], upload_table: [{}], downloader_config: {} }}",
        debug_quoted(root_), fmt::join(handles, ", "), fmt::join(uploads, ", "),
        cloudapi::vfs::provider::debug_text(downloader_config()));
}

std::unique_ptr<CloudProvider> LocalFsAPI::clone_box() const {
    return std::make_unique<LocalFsAPI>(*this);
}

Result<Bytes> LocalFsAPI::save_to_messagepack() const {
    return encode_local_login_record(root_);
}

CloudAPIDownloaderConfig LocalFsAPI::downloader_config() const {
    return downloader_config_->get();
}

void LocalFsAPI::set_downloader_config(const CloudAPIDownloaderConfig& config) {
    downloader_config_->set(config);
}

// The proxy is read from the shared configuration at each call, so a change made through any clone
// counts for the next client asked for. API calls take api_proxy, downloads data_proxy.
SharedHttpClient LocalFsAPI::http_client() const {
    return get_http_client(true, true, downloader_config().api_proxy);
}

SharedHttpClient LocalFsAPI::download_http_client(bool with_timeout) const {
    return get_http_client(with_timeout, false, downloader_config().data_proxy);
}

// Never fails: a bad id or a disk that cannot be asked gives an all-default SpaceInfo. Otherwise
// the used space is worked out from the other two, so 100 total and 30 free give 70 used.
Task<Result<SpaceInfo>> LocalFsAPI::get_space_info(const Entry& entry) {
    auto path = path_of(entry.get_id());
    if (!path) {
        co_return SpaceInfo{};
    }
    auto job = [path = std::move(*path)] { return local_space(path); };
    auto space = co_await run_blocking(std::move(job));
    if (!space) {
        co_return SpaceInfo{};
    }
    co_return SpaceInfo{space->total, space->total - space->free, space->free};
}

Task<Result<EntryPtr>> LocalFsAPI::create_folder(const Entry& parent, std::string name) {
    auto folder = path_of(parent.get_id());
    if (!folder) {
        co_return fail(folder.error());
    }
    auto path = folder->join_name(name);
    if (!path) {
        co_return fail(path.error());
    }
    // The path is copied into the job because its id is needed for the entry afterwards.
    auto job = [path = *path]() -> Result<std::optional<std::uint32_t>> {
        auto made = make_local_dirs(path);
        if (!made) return fail(made.error());
        // A folder whose mode cannot be read still counts as made; the job then returns an empty
        // optional and the entry simply gets no disk mode.
        auto mode = apilocalfile::disk_mode_at(path);
        return mode ? std::optional(*mode) : std::nullopt;
    };
    auto made = co_await run_blocking(std::move(job));
    if (!made) {
        co_return fail(made.error());
    }
    auto storage = parent.get_api();
    EntryPtr entry = make_entry(EntryAttr::make(path->id(), std::move(name), FileType::Directory), *storage);
    // Its mode on disk, which a chmod on the drive starts from.
    if (*made) entry->set_disk_mode(**made);
    co_return entry;
}

Task<VoidResult> LocalFsAPI::delete_entry(const Entry& entry, bool permanently) {
    co_return co_await delete_by_id(entry.get_id(), permanently);
}

Task<VoidResult> LocalFsAPI::delete_by_id(std::string id, bool permanently) {
    auto path = path_of(id);
    if (!path) {
        co_return fail(path.error());
    }
    auto job = [path = std::move(*path)] { return remove_local_path(path); };
    auto done = co_await run_blocking(std::move(job));
    co_return done;
}

Task<VoidResult> LocalFsAPI::rename_entry(const Entry& entry, std::string new_name,
                                          NameTaken taken) {
    auto path = path_of(entry.get_id());
    if (!path) {
        co_return fail(path.error());
    }
    // The root has no parent folder in which a sibling name could be built, so it is refused
    // before parent() is used.
    if (path->is_root()) {
        co_return fail(ErrorKind::NotFound,
                       fmt::format("rename file {} parent not found", entry.get_name()));
    }
    // join_name() can refuse a name that comes from a caller; child(), used for names already
    // found on the disk, has no such failure.
    auto target = path->parent().join_name(new_name);
    if (!target) {
        co_return fail(target.error());
    }
    co_return co_await rename_on_disk(std::move(*path), std::move(*target), entry, taken);
}

Task<VoidResult> LocalFsAPI::move_entry(const Entry& entry, const Entry& to_folder,
                                        std::string new_name, NameTaken taken) {
    auto from = path_of(entry.get_id());
    if (!from) {
        co_return fail(from.error());
    }
    if (from->is_root()) {
        co_return fail(ErrorKind::NotFound, "file_name not found");
    }
    auto folder = path_of(to_folder.get_id());
    if (!folder) {
        co_return fail(folder.error());
    }
    auto to = folder->join_name(new_name);
    if (!to) {
        co_return fail(to.error());
    }
    // A move is the same disk rename as in rename_entry, with the target built under the other
    // folder, so the NameTaken choice and the change of id work alike.
    co_return co_await rename_on_disk(std::move(*from), std::move(*to), entry, taken);
}

Task<VoidResult> LocalFsAPI::copy_entry(const Entry& entry, const Entry& to_folder) {
    auto done = co_await into_folder(entry, to_folder, copy_local_path);
    co_return done;
}

Task<VoidResult> LocalFsAPI::into_folder(const Entry& entry, const Entry& to_folder,
                                         VoidResult (*operation)(const LocalPath&, const LocalPath&)) {
    auto from = path_of(entry.get_id());
    if (!from) {
        co_return fail(from.error());
    }
    if (from->is_root()) {
        co_return fail(ErrorKind::NotFound, "file_name not found");
    }
    auto folder = path_of(to_folder.get_id());
    if (!folder) {
        co_return fail(folder.error());
    }
    // The name comes from an existing path, so child() takes it without a check. The string is
    // made here because `from` moves into the job on the next line.
    auto to = folder->child(std::string(from->leaf()));
    auto job = [from = std::move(*from), to = std::move(to), entry = entry, operation]() mutable {
        auto done = operation(from, to);
        if (done) {
            entry.set_id(to.id());
        }
        return done;
    };
    auto done = co_await run_blocking(std::move(job));
    co_return done;
}

Task<Result<EntryList>> LocalFsAPI::get_subfiles(const Entry& folder) {
    auto path = path_of(folder.get_id());
    if (!path) {
        co_return fail(path.error());
    }
    // Copied rather than moved, since the path is needed again for the error check and for the
    // children's ids.
    auto job = [path = *path] { return list_local_dir(path); };
    auto items = co_await run_blocking(std::move(job));
    if (!items) {
        // A folder added before it was made, or gone since, is missing, not
        // broken. A path the check cannot take (longer than PATH_MAX) keeps
        // the listing's own error.
        std::error_code unchecked;
        if (!std::filesystem::exists(path->native(), unchecked) && !unchecked) {
            co_return fail(ErrorKind::NotFound,
                           fmt::format("local folder {:?} does not exist", path->id()));
        }
        co_return fail(items.error());
    }
    auto storage = folder.get_api();
    // Entries that readers of the folder still hold answer for the files
    // that did not change: a folder read by many at once is not made again
    // for each of them. A folder's answer is in name order, so the files in
    // that order line up with the entries of its last answer.
    std::sort(items->begin(), items->end(), [](const LocalItem& a, const LocalItem& b) { return a.name < b.name; });
    const EntryList held = get_file_system()->shared_listings.reusable(folder, items->size());
    EntryList children;
    children.reserve(items->size());
    for (std::size_t i = 0; i < items->size(); ++i) {
        auto& item = (*items)[i];
        // The shown name is made first because the next line moves item.name away. Bytes that are
        // not valid UTF-8 are replaced in the shown name, while the path is built from the name as
        // the disk gave it.
        std::string name = platform::utf8_lossy(item.name);
        std::string id = path->child(std::move(item.name)).id();
        EntryAttr attr = attr_from_metadata(std::move(id), std::move(name), item.metadata);
        // Position is a shortcut and not a proof, so each held entry is still compared with the
        // fresh attributes. With a, c, d held and a, b, d on disk, a and d are reused if unchanged
        // and b is made new; with b, c, d on disk nothing lines up and three new entries are made,
        // which is slower but equally right.
        if (i < held.size() && held[i] && held[i]->is_listed_record_of(attr, *storage)) {
            children.push_back(held[i]);
        } else {
            children.push_back(make_entry(std::move(attr), *storage));
        }
    }
    co_return children;
}

Task<Result<std::optional<EntryPtr>>> LocalFsAPI::get_child(const Entry& folder, std::string name) {
    auto path = path_of(folder.get_id());
    if (!path) {
        co_return fail(path.error());
    }
    auto job = [path = *path, name = std::move(name)]() mutable { return find_local_item(path, std::move(name)); };
    // Taken before the job is queued and held until this coroutine returns, so at most 16 look-ups
    // occupy the pool. A request given up while waiting here has not queued a job yet.
    const auto permit = co_await lookup_permits().acquire();
    auto item = co_await run_blocking(std::move(job));
    if (!item) {
        // The folder's own listing would fail so.
        std::error_code unchecked;
        if (!std::filesystem::exists(path->native(), unchecked) && !unchecked) {
            co_return fail(ErrorKind::NotFound,
                           fmt::format("local folder {:?} does not exist", path->id()));
        }
        co_return fail(item.error());
    }
    // An empty optional means that the look-up worked and found no such name; a folder that is
    // gone has already been reported as an error above.
    if (!*item) co_return std::optional<EntryPtr>();
    // The entry is named after what the look-up found on the disk, not after the text that was
    // asked for. As in get_subfiles, this copy comes before the name is moved.
    std::string shown = platform::utf8_lossy((*item)->name);
    std::string id = path->child(std::move((*item)->name)).id();
    co_return std::optional<EntryPtr>(
        make_entry(attr_from_metadata(std::move(id), std::move(shown), (*item)->metadata), *folder.get_api()));
}

// A local file has no address to download from, so this fails for each entry; content is read
// through read() or lazy_read().
Task<Result<DownloadUrl>> LocalFsAPI::get_download_url(const Entry& entry) {
    co_return fail(ErrorKind::NotFound,
                   fmt::format("get download url for {} not found", entry.get_path()));
}

Task<Result<EntryPtr>> LocalFsAPI::create_tmp_local_file(std::uint64_t fh, std::uint32_t flags) {
    const std::string folder_text = temp_folder_text();
    auto folder = path_of(folder_text);
    if (!folder) {
        co_return fail(folder.error());
    }
    // A random name keeps files staged at the same time from meeting in the one shared folder.
    std::string name = new_uuid_text();
    LocalPath path = folder->child(name);
    // The copy of what a user writes, staged for its upload: the service's
    // user alone may read it, whatever the umask.
    auto job = [folder_text, path, flags]() -> Result<UniqueFd> {
        if (auto made = kit::make_private_folders(folder_text); !made) {
            return fail(made.error());
        }
        // The flags are the caller's alone: unlike create_file, nothing is added to make the open
        // create the file or insist on a new one.
        return path.open(open_options_from_flags(flags), kit::kPrivateFileMode);
    };
    auto file = co_await run_blocking(std::move(job));
    if (!file) {
        co_return fail(file.error());
    }
    // The entry's provider is a clone of the default instance, whichever instance staged the file.
    auto storage = get_local_fs_api();
    EntryPtr entry = make_entry(EntryAttr::make(path.id(), std::move(name), FileType::RegularFile),
                                *storage);
    // Reached only after a successful open, so a failed one leaves the table as it was. A handle
    // already stored under fh is replaced, and its descriptor closes when the last operation
    // holding it ends.
    openfile_table_->insert_or_assign(fh, std::make_shared<LocalFileHandle>(std::move(*file)));
    co_return entry;
}

Task<Result<EntryPtr>> LocalFsAPI::load_tmp_local_file(std::string path_text) {
    auto path = path_of(path_text);
    if (!path) {
        co_return fail(path.error());
    }
    if (path->is_root()) {
        co_return fail(ErrorKind::NotFound, "file_name not found");
    }
    auto job = [path = *path] { return stat_local_target(path); };
    auto metadata = co_await run_blocking(std::move(job));
    // Each stat failure, a refused permission included, is reported as NotFound with the path that
    // was asked for.
    if (!metadata) {
        co_return fail(ErrorKind::NotFound,
                       fmt::format("load_tmp_local_file {} not found", path_text));
    }
    if (metadata->is_dir) {
        co_return fail(ErrorKind::NotFound,
                       fmt::format("load_tmp_local_file {} is a directory", path_text));
    }
    auto storage = get_local_fs_api();
    co_return make_entry(attr_from_metadata(path->id(), platform::utf8_lossy(path->leaf()),
                                            *metadata),
                         *storage);
}

Task<Result<EntryPtr>> LocalFsAPI::create_file(const Entry& parent, std::string name,
                                               std::uint64_t fh, std::uint32_t flags,
                                               bool create_local) {
    auto folder = path_of(parent.get_id());
    if (!folder) {
        co_return fail(folder.error());
    }
    auto path = folder->join_name(name);
    if (!path) {
        co_return fail(path.error());
    }
    auto storage = parent.get_api();
    // Built before the job because the job moves the path away, and `name` can be given up here
    // since the path already contains it.
    EntryPtr entry =
        make_entry(EntryAttr::make(path->id(), std::move(name), FileType::RegularFile), *storage);
    // A new file only: one that another program made meanwhile is refused
    // (AlreadyExists), never shared or truncated.
    auto job = [path = std::move(*path), flags]() -> Result<UniqueFd> {
        auto opened = path.open(open_options_from_flags(flags) | O_CREAT | O_EXCL, kNewFileMode);
        const auto* facility =
            opened ? nullptr : std::get_if<kit::FacilityError>(&opened.error().payload());
        // Just the EEXIST that O_EXCL causes gets its own kind. Other failures, such as a full
        // disk or a refused permission, go back unchanged, so a caller can tell a taken name from
        // a broken folder.
        if (facility != nullptr && opened.error().kind() == ErrorKind::Io && facility->code == EEXIST) {
            return fail(ErrorKind::AlreadyExists,
                        fmt::format("create file {} already exists", path.native()));
        }
        return opened;
    };
    auto file = co_await run_blocking(std::move(job));
    if (!file) {
        co_return fail(file.error());
    }
    // The mode the disk gave it (the umask's), so that a chmod on the drive
    // starts from the file's own mode and not the mount's.
    if (auto mode = apilocalfile::disk_mode_of(file->get())) entry->set_disk_mode(*mode);
    // The descriptor moves into the table here, which is why the mode had to be read from it
    // first.
    openfile_table_->insert_or_assign(fh, std::make_shared<LocalFileHandle>(std::move(*file)));
    co_return entry;
}

Task<VoidResult> LocalFsAPI::open_file(const Entry& entry, std::uint64_t fh, std::uint32_t flags) {
    // Anything that is not a file opens with success but gets no handle; close_file skips the same
    // entries, so the pair stays balanced.
    if (!entry.is_file()) {
        co_return VoidResult{};
    }
    auto path = path_of(entry.get_id());
    if (!path) {
        co_return fail(path.error());
    }
    auto job = [path = std::move(*path), flags] { return open_logged(path, flags); };
    auto file = co_await run_blocking(std::move(job));
    if (!file) {
        co_return fail(file.error());
    }
    openfile_table_->insert_or_assign(fh, std::make_shared<LocalFileHandle>(std::move(*file)));
    co_return VoidResult{};
}

Task<VoidResult> LocalFsAPI::close_file(const Entry& entry, std::uint64_t fh) {
    if (!entry.is_file()) {
        co_return VoidResult{};
    }
    // Taken out of the table before waiting, so operations that start from now on no longer find
    // this descriptor. A second close of the same fh finds nothing and gives NotFound.
    auto removed = openfile_table_->erase(fh);
    if (!removed) {
        co_return fail(ErrorKind::NotFound, fmt::format("close file fh {} not found", fh));
    }
    HandlePtr handle = std::move(*removed);
    // Waits for the operations in line before it; the file itself closes
    // when the last of them lets go of the handle.
    auto guard = co_await handle->lock();
    // The duplicate is dropped again at once. Should making it fail, the error is returned
    // although the handle has already left the table, so the close cannot be repeated.
    auto second = handle->duplicate();
    if (!second) {
        co_return fail(second.error());
    }
    co_return VoidResult{};
}

Task<VoidResult> LocalFsAPI::flush_file(const Entry& entry, std::uint64_t fh) {
    if (HandlePtr handle = open_handle(fh)) {
        auto guard = co_await handle->lock();
        auto second = handle->duplicate();
        // The sync runs on a duplicate of the descriptor, so the turn can be given back first:
        // later writes need not wait for the disk, and closing the handle meanwhile does not take
        // the descriptor from the job.
        guard.unlock();
        if (!second) {
            co_return fail(second.error());
        }
        auto job = [fd = std::move(*second)] { return sync_file_data(fd.get()); };
        co_return co_await run_blocking(std::move(job));
    }
    auto path = path_of(entry.get_id());
    if (!path) {
        co_return fail(path.error());
    }
    auto job = [path = std::move(*path)]() -> VoidResult {
        // Reading rights are enough, because a sync concerns the file's data and not what this one
        // descriptor wrote.
        auto fd = open_local_file(path, O_RDONLY);
        if (!fd) {
            return fail(fd.error());
        }
        return sync_file_data(fd->get());
    };
    auto done = co_await run_blocking(std::move(job));
    co_return done;
}

// Runs op on a file descriptor on the blocking pool. With a handle under fh, the handle's lock is
// held until op is done, so operations that come through here take turns; without one, the file is
// opened by path with open_flags for this single call. op must return a Result, since failures to
// find, open or duplicate the file are returned in its type. op(0) in the signature is never run
// and just names that type.
template <class Op>
auto LocalFsAPI::with_file(const Entry& entry, std::uint64_t fh, int open_flags, Op op)
    -> Task<decltype(op(0))> {
    using R = decltype(op(0));
    if (HandlePtr handle = open_handle(fh)) {
        auto guard = co_await handle->lock();
        auto second = handle->duplicate();
        if (!second) {
            co_return fail(second.error());
        }
        // The job owns the duplicate, so the descriptor stays valid until op returns and closes
        // with the job, whatever happens to the handle.
        auto job = [fd = std::move(*second), op = std::move(op)]() mutable -> R {
            return op(fd.get());
        };
        R result = co_await run_blocking(std::move(job));
        co_return result;
    }
    auto path = path_of(entry.get_id());
    if (!path) {
        co_return fail(path.error());
    }
    auto job = [path = std::move(*path), open_flags, op = std::move(op)]() mutable -> R {
        auto fd = open_local_file(path, open_flags);
        if (!fd) {
            return fail(fd.error());
        }
        return op(fd->get());
    };
    auto done = co_await run_blocking(std::move(job));
    co_return done;
}

Task<Result<Bytes>> LocalFsAPI::lazy_read(const Entry& entry, std::uint64_t offset,
                                          std::uint64_t length) {
    if (!entry.is_file()) {
        co_return fail(ErrorKind::NotRegulaFile,
                       fmt::format("lazy_read error: {} is not a regular file", entry.get_path()));
    }
    auto path = path_of(entry.get_id());
    if (!path) {
        co_return fail(path.error());
    }
    auto job = [path = std::move(*path), offset, length]() -> Result<Bytes> {
        // Opened afresh for each call and never looked up in the table, so this needs no fh and
        // does not wait behind writes.
        auto fd = open_logged(path, 0);
        if (!fd) {
            return fail(fd.error());
        }
        return read_file_at(fd->get(), offset, length);
    };
    auto done = co_await run_blocking(std::move(job));
    co_return done;
}

Task<Result<Bytes>> LocalFsAPI::read(const Entry& entry, std::uint64_t fh, std::uint64_t offset,
                                     std::uint64_t length) {
    if (HandlePtr handle = open_handle(fh)) {
        // No turn and no second descriptor: a positional read leaves the
        // file's position alone, so the kernel's parallel reads of one file
        // run side by side, and the job's hold on the handle keeps the
        // descriptor open until the read ends, even when the file is closed
        // meanwhile.
        auto job = [handle = std::move(handle), offset, length] {
            return read_file_at(handle->fd(), offset, length);
        };
        auto done = co_await run_blocking(std::move(job));
        co_return done;
    }
    auto op = [offset, length](int fd) { return read_file_at(fd, offset, length); };
    // with_file looks fh up once more. Normally it finds nothing and opens the file for this one
    // read; a handle stored in between would be used, under its lock.
    co_return co_await with_file(entry, fh, O_RDONLY, std::move(op));
}

Task<Result<std::uint64_t>> LocalFsAPI::write(const Entry& entry, std::uint64_t fh,
                                              std::uint64_t offset,
                                              std::span<const std::uint8_t> data) {
    // The span is captured, not the bytes, and another thread reads them: the caller has to keep
    // the buffer alive and unchanged until this task has finished.
    auto op = [offset, data](int fd) { return write_file_at(fd, offset, data); };
    // O_RDWR without O_CREAT: when there is no open handle, a file that has vanished is an error
    // and is not made anew.
    co_return co_await with_file(entry, fh, O_RDWR, std::move(op));
}

Task<VoidResult> LocalFsAPI::truncate(const Entry& entry, std::uint64_t fh, std::uint64_t size,
                                      std::uint32_t flags) {
    auto op = [size](int fd) { return set_file_len(fd, size); };
    // Takes the handle's lock as a write does, so a truncate and a write on the same fh never
    // overlap.
    co_return co_await with_file(entry, fh, O_RDWR, std::move(op));
}

Task<VoidResult> LocalFsAPI::set_file_times(const Entry& entry, std::optional<FileTime> access_time,
                                            std::optional<FileTime> write_time) {
    auto path = path_of(entry.get_id());
    if (!path) {
        co_return fail(path.error());
    }
    auto job = [path = std::move(*path), access_time, write_time]() -> VoidResult {
        // Setting times needs ownership rather than write access, so a read-only open will do and
        // works for folders too. O_NONBLOCK keeps the open from hanging on a named pipe that has
        // no writer.
        auto fd = path.open(O_RDONLY | O_NONBLOCK);
        if (!fd) {
            return fail(fd.error());
        }
        // The qualifier is needed: inside the class the plain name would find this member
        // function.
        return apilocalfile::set_file_times(fd->get(), access_time, write_time);
    };
    co_return co_await run_blocking(std::move(job));
}

Task<VoidResult> LocalFsAPI::set_file_mode(const Entry& entry, std::uint32_t mode) {
    auto path = path_of(entry.get_id());
    if (!path) {
        co_return fail(path.error());
    }
    auto job = [path = std::move(*path), mode]() -> VoidResult { return apilocalfile::set_disk_mode(path, mode); };
    co_return co_await run_blocking(std::move(job));
}

// Succeeds only when a leftover partial file already holds the whole content and could be renamed.
// The usual outcome is the CantRapidUpload failure, which leaves the partial file open and ready
// for upload().
Task<VoidResult> LocalFsAPI::rapid_upload(EntryPtr entry, bool plain, TransferTask& task) {
    auto prepared = co_await prepare_partial_upload(entry);
    co_return prepared;
}

namespace {

// How much of a leftover partial file and of the content is compared at once.
constexpr std::uint64_t kCompareChunk = 4 * 1024 * 1024;

// Whether the first `length` bytes of the content are the bytes of the
// partial file. A file or a read that fails, or content that ends early,
// counts as different.
Task<bool> partial_is_prefix(LocalPath partial, std::uint64_t length,
                             LocalFsAPI::ContentReader read) {
    auto open_job = [partial] { return open_local_file(partial, O_RDONLY); };
    auto opened = co_await run_blocking(std::move(open_job));
    if (!opened) {
        co_return false;
    }
    // Shared so that each read job has its own hold on the descriptor and the loop can start job
    // after job with the same file.
    auto file = std::make_shared<UniqueFd>(std::move(*opened));
    // A length of 0 skips the loop and counts as a match, so an empty leftover can be resumed. For
    // 10 MiB the loop compares 4, 4 and 2 MiB and stops at the first difference.
    for (std::uint64_t offset = 0; offset < length; offset += kCompareChunk) {
        const std::uint64_t count = std::min(kCompareChunk, length - offset);
        auto theirs = co_await read(offset, count);
        if (!theirs || theirs->size() != count) {
            co_return false;
        }
        auto read_job = [file, offset, count] { return read_file_at(file->get(), offset, count); };
        auto ours = co_await run_blocking(std::move(read_job));
        if (!ours || *ours != *theirs) {
            co_return false;
        }
    }
    co_return true;
}

}  // namespace

Task<VoidResult> LocalFsAPI::prepare_partial_upload(EntryPtr entry) {
    // Without an open handle: the content is read by ranges.
    ContentReader read = [entry](std::uint64_t offset,
                                 std::uint64_t length) -> Task<Result<std::vector<std::uint8_t>>> {
        co_return co_await read_file_range(*entry, offset, length);
    };
    co_return co_await prepare_partial_upload(std::move(entry), std::move(read));
}

// Success means that the upload is finished without copying. CantRapidUpload means that the
// partial file is open in upload_table_ and the entry carries its upload info, so the copy can
// start. Any other error means that neither was set up by this call.
Task<VoidResult> LocalFsAPI::prepare_partial_upload(EntryPtr entry, ContentReader read) {
    auto parent = entry->get_parent();
    if (!parent) {
        co_return fail(ErrorKind::NotFound,
                       fmt::format("localfile: rapid upload {} parent not found",
                                   entry->get_path()));
    }
    auto folder = path_of(parent->get_id());
    if (!folder) {
        co_return fail(folder.error());
    }
    auto final_path = folder->join_name(entry->get_name());
    if (!final_path) {
        co_return fail(final_path.error());
    }
    // Both names lie in the same folder, so the closing rename never has to cross from one file
    // system to another. The info keeps them as id texts, and `partial` is the same path in the
    // form that the disk calls take.
    UploadInfo info{final_path->id(), final_path->id() + std::string(kPartialUploadSuffix)};
    const LocalPath partial = final_path->parent().child(std::string(final_path->leaf()) +
                                                         std::string(kPartialUploadSuffix));

    // What an interrupted upload left: it is taken up again only when its
    // bytes are the beginning of this content; a file written anew since
    // then starts over.
    auto stat_job = [partial] { return stat_local_target(partial); };
    auto existing = co_await run_blocking(std::move(stat_job));
    enum class Leftover { None, Complete, Resumable, Stale } leftover = Leftover::None;
    if (existing && !existing->is_dir) {
        // A descriptor from an earlier try must not be found again, since the file behind it may
        // be renamed, removed or reopened below.
        upload_table_->erase(info.file_path);
        const std::uint64_t size = entry->get_size();
        leftover = Leftover::Stale;
        // A leftover longer than the source cannot be its beginning and needs no comparison. For a
        // source of 100 bytes, a matching leftover of 100 is Complete and one of 60 is Resumable;
        // 60 bytes that differ, or 120 bytes, are Stale.
        if (existing->size <= size) {
            const bool same = co_await partial_is_prefix(partial, existing->size, std::move(read));
            if (same) {
                leftover = existing->size == size ? Leftover::Complete : Leftover::Resumable;
            }
        }
    }

    // Either the partial file became the final one (no descriptor) or it is
    // open for the copy.
    auto job = [final_path = *final_path, partial, entry,
                leftover]() -> Result<std::optional<UniqueFd>> {
        switch (leftover) {
            case Leftover::Complete:
                // The content is already whole, so the rename is all that remains. The empty
                // optional returned below tells the code after the job that there is nothing to
                // copy.
                if (auto renamed = rename_local_path(partial, final_path); !renamed) {
                    return fail(renamed.error());
                }
                entry->set_id(final_path.id());
                return std::nullopt;
            case Leftover::Resumable:
                // Opened without being emptied, because its present length is the offset at which
                // upload_to_partial goes on.
                return open_logged(partial, 2);
            case Leftover::Stale:
                if (auto removed = remove_local_path(partial); !removed) {
                    return fail(removed.error());
                }
                // The old file is gone, so this case now continues exactly like None and makes an
                // empty one below.
                break;
            case Leftover::None:
                break;
        }
        // Read and write, created, emptied.
        return open_local_file(partial, open_options_from_flags(258 | 0x200), kNewFileMode);
    };
    auto prepared = co_await run_blocking(std::move(job));
    if (!prepared) {
        co_return fail(prepared.error());
    }
    if (!prepared->has_value()) {
        co_return VoidResult{};
    }
    // The text on the entry outlives the table: upload_to_partial finds the paths through it after
    // a restart, and discard_upload learns from it which file to remove.
    entry->set_optional_text(TextCell::UploadInfo, upload_info_to_json(info));
    upload_table_->insert_or_assign(info.file_path,
                                    std::make_shared<LocalFileHandle>(std::move(**prepared)));
    // This failure is the normal way out: the file is prepared and its bytes still have to be
    // copied.
    co_return fail(CoreError::rapid_upload(
        RapidUploadFailure::Case::CantRapidUpload,
        fmt::format("localfile: rapid upload {} not found", entry->get_path())));
}

// Brings the partial file up to the source's size and renames it to the final name. It prepares
// the file itself when the entry has no upload info or the table has no handle, goes on from the
// bytes already stored, and reports the running total after each chunk.
Task<VoidResult> LocalFsAPI::upload_to_partial(EntryPtr entry, std::uint64_t fh,
                                               UploadProgress progress) {
    const std::string path_text = entry->get_path();
    const std::string no_info =
        fmt::format("localfile: upload {} upload_info_string not found", path_text);
    // The content as the upload reads it, for the check of a leftover
    // partial file.
    ContentReader read = [entry, fh](std::uint64_t offset,
                                     std::uint64_t length) -> Task<Result<std::vector<std::uint8_t>>> {
        co_return co_await entry_read(*entry, fh, offset, length);
    };
    std::optional<std::string> text = entry->get_upload_info_string();
    // Remembered so that the file is prepared at most once per call: either here, when there was
    // no info, or further down, when there was info but no handle.
    const bool had_text = text.has_value();
    if (!had_text) {
        auto prepared = co_await prepare_partial_upload(entry, read);
        // A success here means that a complete leftover has just been renamed. After a failure the
        // info text decides: if the entry now has one, the copy goes ahead.
        if (prepared) {
            co_return VoidResult{};
        }
        text = entry->get_upload_info_string();
        if (!text) {
            co_return fail(ErrorKind::NotFound, no_info);
        }
    }
    auto info = upload_info_from_json(*text);
    if (!info) {
        co_return fail(info.error());
    }
    HandlePtr handle = upload_handle(info->file_path);
    if (!handle && had_text) {
        // After a restart the table is empty while the partial file remains.
        auto prepared = co_await prepare_partial_upload(entry, read);
        if (prepared) {
            co_return VoidResult{};
        }
        // Preparing ends in CantRapidUpload even when it went well, so its error is not looked at;
        // what counts is whether a handle is now in the table.
        handle = upload_handle(info->file_path);
    }
    if (!handle) {
        co_return fail(ErrorKind::NotFound, no_info);
    }
    auto final_path = path_of(info->file_path);
    if (!final_path) {
        co_return fail(final_path.error());
    }
    auto partial_path = path_of(info->temp_file_path);
    if (!partial_path) {
        co_return fail(partial_path.error());
    }

    // Held through the whole copy, so a second upload to the same final path waits instead of
    // writing into the same file, and discard_upload waits as well.
    auto guard = co_await handle->lock();
    auto second = handle->duplicate();
    if (!second) {
        co_return fail(second.error());
    }
    // The jobs carry just the number. `second` in this frame keeps it open, so it has to live
    // until the last of them has been awaited.
    const int fd = second->get();
    auto length_job = [fd] { return file_length(fd); };
    auto length = co_await run_blocking(std::move(length_job));
    if (!length) {
        co_return fail(length.error());
    }
    // Copying starts at the end of what is stored. With 40 of 100 MiB present, the reads start at
    // 40, 56, 72 and 88 MiB, and the last one brings the remaining 12.
    std::uint64_t offset = *length;
    std::uint64_t size = entry->get_size();
    while (offset < size) {
        auto data = co_await entry_read(*entry, fh, offset, kUploadChunk);
        if (!data) {
            co_return fail(data.error());
        }
        if (data->empty()) {
            // The source ended before its stated size. Leaving the loop with offset below size
            // leads to the Recoverable failure and not to a rename.
            break;
        }
        auto write_job = [fd, offset, chunk = std::move(*data)] {
            return write_file_at(fd, offset, chunk);
        };
        auto written = co_await run_blocking(std::move(write_job));
        if (!written) {
            co_return fail(written.error());
        }
        // Advances by what was really written. After a short write the next turn reads the source
        // again from that point, so no gap is left in the file.
        offset += *written;
        auto reported = co_await progress(offset);
        // A progress callback that fails stops the upload. The bytes stored so far and the handle
        // remain, so a later try goes on from there.
        if (!reported) {
            co_return fail(reported.error());
        }
        // Asked again after each chunk, because the source may grow or shrink during the copy.
        size = entry->get_size();
    }
    if (offset != size) {
        // Never passed off as complete. A partial file longer than the
        // source cannot be resumed: the next try prepares a new one.
        if (offset > size) {
            upload_table_->erase(info->file_path);
        }
        // When bytes are missing, the handle stays in the table, and the next try measures the
        // file and goes on from its end.
        co_return fail(CoreError::upload(
            UploadFailure::Case::Recoverable,
            fmt::format("localfile: upload {} holds {} of {} bytes", path_text, offset, size)));
    }
    guard.unlock();
    // The id is set inside the job for the same reason as in rename_on_disk, and only once the
    // file bears its final name.
    auto rename_job = [from = std::move(*partial_path), to = std::move(*final_path), entry] {
        auto renamed = rename_local_path(from, to);
        if (renamed) {
            entry->set_id(to.id());
        }
        return renamed;
    };
    auto renamed = co_await run_blocking(std::move(rename_job));
    if (!renamed) {
        co_return fail(renamed.error());
    }
    // Done last: had the rename failed, the handle would still be here, and the next try would
    // find offset equal to size, skip the copy and go straight to the rename.
    upload_table_->erase(info->file_path);
    co_return VoidResult{};
}

Task<VoidResult> LocalFsAPI::upload(EntryPtr entry, std::uint64_t fh, bool, TransferTask& task) {
    // `stored` is the total in the partial file and not the size of the last chunk, so a resumed
    // upload starts its reports above the bytes kept from before. The callback refers to `task`,
    // which must outlive the upload.
    UploadProgress progress = [&task](std::uint64_t stored) -> Task<VoidResult> {
        co_await task.update_transferred_size(stored);
        co_return VoidResult{};
    };
    co_return co_await upload_to_partial(std::move(entry), fh, std::move(progress));
}

Task<VoidResult> LocalFsAPI::discard_upload(const Entry& entry) {
    const std::optional<std::string> text = entry.get_upload_info_string();
    // Without upload info no partial file was noted for this entry, so there is nothing to remove.
    if (!text) {
        co_return VoidResult{};
    }
    auto info = upload_info_from_json(*text);
    if (!info) {
        co_return fail(info.error());
    }
    auto partial = path_of(info->temp_file_path);
    if (!partial) {
        co_return fail(partial.error());
    }
    // An upload still holding the partial file finishes its step first.
    HandlePtr handle = upload_handle(info->file_path);
    // Optional because there may be no handle to lock. Once taken, the lock is held until this
    // function returns, so the table entry and the file go away within one turn.
    std::optional<AsyncMutexGuard> guard;
    if (handle) {
        auto locked = co_await handle->lock();
        guard.emplace(std::move(locked));
    }
    upload_table_->erase(info->file_path);
    auto job = [partial = std::move(*partial)]() -> VoidResult {
        auto removed = remove_local_path(partial);
        if (removed) return removed;
        // Gone already: nothing is left behind.
        const auto* facility = std::get_if<FacilityError>(&removed.error().payload());
        // ENOENT counts as success, which lets a discard be repeated. Other failures are returned,
        // and the entry then keeps its upload info for another try.
        if (facility && facility->code == ENOENT) return VoidResult{};
        return removed;
    };
    auto removed = co_await run_blocking(std::move(job));
    if (!removed) {
        co_return removed;
    }
    Entry target = entry;
    // Cleared only after the file is gone; the parameter is const, so this goes through a copy of
    // the entry.
    target.clear_optional_text(TextCell::UploadInfo);
    co_return VoidResult{};
}

// Each call returns a new object, but as a clone it shares the default instance's tables and
// downloader configuration, so handles opened through one result are known to the others.
SharedProvider get_local_fs_api() {
    return std::shared_ptr<CloudProvider>(default_local_fs_api().clone_box());
}

}  // namespace cloudapi::storages
