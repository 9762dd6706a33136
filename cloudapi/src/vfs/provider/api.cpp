/*
 * Gives a storage its behaviour for whatever it does not supply itself. Most operations that need
 * the storage's help refuse with Unsupported, while notifications, closing and similar steps
 * succeed without doing anything, and capability flags answer false. The batch methods run the
 * single-entry methods one after another, so a storage that supplies only the single form has the
 * batch form too. Creating a file builds its entry in memory and, when asked, attaches a local
 * file to it; nothing is sent to the storage in that step.
 */
#include "vfs/provider/api.hpp"

#include <utility>

#include "vfs/entry/names.hpp"
#include "kit/logging/logging.hpp"
#include "kit/text_forms.hpp"

namespace cloudapi::vfs::provider {

using kit::CoreError;
using kit::ErrorKind;
using kit::FileTime;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::fail;
using kit::filetime_now;
using transfers::queue::TransferTask;
using entry::Entry;
using entry::EntryAttr;
using entry::EntryPtr;
using entry::FileType;
using entry::join_windows_path;

namespace {

constexpr const char* kEntryTarget = "cloudapi::entry";

// A coroutine whose only work is to carry the error, for callers that are plain functions but must
// return a task. The error is taken by value, so it lives in the task until that is awaited.
Task<Result<std::uint64_t>> refuse_write(CoreError error) { co_return std::unexpected(error); }

}  // namespace

// The general refusal, for places where neither the operation nor the storage is named. Its kind
// is the same as that of unsupported_for(), so callers that test the kind need not tell the two
// apart.
CoreError not_supported() { return CoreError(ErrorKind::Unsupported, "not supported"); }

// Puts the operation before the storage's own api_name(), so "read" gives "read is not supported
// for" and then that name.
CoreError CloudProvider::unsupported_for(std::string_view operation) const {
    return CoreError(ErrorKind::Unsupported,
                     std::string(operation) + " is not supported for " + api_name());
}

// ---- identity and saved login ------------------------------------------------

VoidResult CloudProvider::load_from_messagepack(std::span<const std::uint8_t>) {
    return std::unexpected(not_supported());
}

VoidResult CloudProvider::load_from_string(std::string_view) {
    return std::unexpected(not_supported());
}

// ---- capability flags -----------------------------------------------------------

bool CloudProvider::is_cloud_account() const { return false; }
// A storage that has one of these abilities must answer true itself and also supply the matching
// operations, because the defaults further down mostly refuse.
bool CloudProvider::skip_account_sync() const { return false; }
bool CloudProvider::bypass_dir_cache() const { return false; }
bool CloudProvider::is_local() const { return false; }
bool CloudProvider::holds_every_name() const { return false; }
bool CloudProvider::is_search() const { return false; }
// The entry is passed in so that a storage can answer differently from one entry to another.
bool CloudProvider::supports_offline_task_list(const Entry&) const { return false; }
bool CloudProvider::file_report_flag() const { return false; }
bool CloudProvider::supports_offline_download() const { return false; }
bool CloudProvider::supports_search() const { return false; }
bool CloudProvider::supports_copy() const { return false; }
bool CloudProvider::supports_shared_link(const Entry&) const { return false; }
bool CloudProvider::account_report_flag() const { return false; }
bool CloudProvider::is_deprecated() const { return false; }
bool CloudProvider::supports_cloud_events() const { return false; }
bool CloudProvider::supports_login_reload() const { return false; }

// Both parts must match exactly, so two accounts of one storage with different users are not the
// same.
bool CloudProvider::is_same_api(std::string_view name, std::string_view user) const {
    return name == api_name() && user == api_user();
}

// ---- account hooks, configuration and queries ---------------------------------

Task<bool> CloudProvider::is_login_valid() { co_return true; }

// Nothing is recorded and no failure is reported, so a storage that keeps no account of its
// entries can leave this as it is.
VoidResult CloudProvider::on_entry_created(EntryPtr) { return {}; }

void CloudProvider::on_entry_removed(std::string_view) {}

// Refuses just as both load methods do. A storage whose login is to survive a restart has to
// supply saving together with the form of loading that reads it.
Result<Bytes> CloudProvider::save_to_messagepack() const {
    return std::unexpected(not_supported());
}

// A default-made configuration each time. The setter below drops its argument, so a storage with
// settings of its own must supply both.
CloudAPIDownloaderConfig CloudProvider::downloader_config() const { return {}; }

void CloudProvider::set_downloader_config(const CloudAPIDownloaderConfig&) {}

// An empty list and not a refusal, so a caller that lists memberships needs no special case for
// storages without them.
Task<Result<std::vector<CloudMembership>>> CloudProvider::get_cloud_memberships() {
    co_return std::vector<CloudMembership>{};
}

Task<Result<SpaceInfo>> CloudProvider::get_space_info(const Entry&) {
    co_return std::unexpected(not_supported());
}

// ---- folders, files and listings --------------------------------------------------

Task<Result<EntryPtr>> CloudProvider::create_folder(const Entry&, std::string) {
    co_return std::unexpected(not_supported());
}

// Deletes in list order and stops at the first failure. If the second of three fails, the first
// stays deleted, the third is not tried, and the error does not say how far the work came. An
// empty list succeeds.
Task<VoidResult> CloudProvider::delete_entries(std::vector<Entry> entries, bool permanently) {
    for (const Entry& entry : entries) {
        auto deleted = co_await delete_entry(entry, permanently);
        if (!deleted) co_return deleted;
    }
    co_return VoidResult{};
}

// A check for storages that can only rename or move in the plain way: nothing at the target is
// replaced, and a move keeps the name. A null new_name leaves out the name comparison; a name
// equal to the present one passes. Success means only that the request is of the plain kind, as no
// change is made here.
VoidResult plain_change_only(const Entry& entry, NameTaken taken, const std::string* new_name) {
    if (taken == NameTaken::Replace) {
        return fail(ErrorKind::Unsupported, "replacing rename not supported");
    }
    if (new_name != nullptr && *new_name != entry.get_name()) {
        return fail(ErrorKind::Unsupported, "move under another name not supported");
    }
    return {};
}

Task<VoidResult> CloudProvider::rename_entry(const Entry&, std::string, NameTaken) {
    co_return std::unexpected(not_supported());
}

// The list belongs to this call, so each name can be moved out of it. Every rename demands a free
// name, and the first failure ends the run with the earlier renames kept.
Task<VoidResult> CloudProvider::rename_entries(
    std::vector<std::pair<Entry, std::string>> renames) {
    for (auto& [entry, new_name] : renames) {
        auto renamed = co_await rename_entry(entry, std::move(new_name), NameTaken::MustBeFree);
        if (!renamed) co_return renamed;
    }
    co_return VoidResult{};
}

Task<VoidResult> CloudProvider::copy_entry(const Entry&, const Entry&) {
    co_return std::unexpected(not_supported());
}

// Copies already made stay in the target folder when a later one fails; running the same list
// again would copy those entries once more.
Task<VoidResult> CloudProvider::copy_entries(std::vector<Entry> entries, const Entry& to_folder) {
    for (const Entry& entry : entries) {
        auto copied = co_await copy_entry(entry, to_folder);
        if (!copied) co_return copied;
    }
    co_return VoidResult{};
}

Task<VoidResult> CloudProvider::move_entry(const Entry&, const Entry&, std::string, NameTaken) {
    co_return std::unexpected(not_supported());
}

// Each entry keeps its present name and must find it free in the target folder. Such a request
// passes plain_change_only(), so storages limited to plain moves can serve it.
Task<VoidResult> CloudProvider::move_entries(std::vector<Entry> entries, const Entry& to_folder) {
    for (const Entry& entry : entries) {
        auto moved = co_await move_entry(entry, to_folder, entry.get_name(), NameTaken::MustBeFree);
        if (!moved) co_return moved;
    }
    co_return VoidResult{};
}

Task<Result<EntryList>> CloudProvider::search(const Entry&, std::string) {
    co_return fail(ErrorKind::Unsupported, "search is not supported");
}

// ---- download links and ranged downloads ------------------------------------------

Task<Result<DownloadUrl>> CloudProvider::get_download_url(const Entry&) {
    co_return std::unexpected(not_supported());
}

// No value means that no expiry can be told from the link, which differs from a link that has
// already expired.
std::optional<FileTime> CloudProvider::download_url_expiry(std::string_view) const {
    return std::nullopt;
}

std::string CloudProvider::user_agent() const { return kDefaultUserAgent; }

// No extra headers are asked for, which is a success and not a refusal, so a download can go on
// with what the caller sends anyway.
Task<Result<HeaderList>> CloudProvider::download_request_headers(const Entry&,
                                                                 std::vector<std::string>) {
    co_return HeaderList{};
}

bool CloudProvider::reget_download_url_on_error() const { return false; }

// Returns at once, so downloads are not slowed unless a storage supplies its own waiting.
Task<VoidResult> CloudProvider::throttle_download(const Entry&, std::string) {
    co_return VoidResult{};
}

// ---- temporary local files, open files, reads and writes --------------------------

Task<Result<EntryPtr>> CloudProvider::create_tmp_local_file(std::uint64_t, std::uint32_t) {
    co_return fail(ErrorKind::Unsupported, "create_tmp_local_file is not supported for this api");
}

Task<Result<EntryPtr>> CloudProvider::load_tmp_local_file(std::string) {
    co_return fail(ErrorKind::Unsupported, "load_tmp_local_file is not supported for this api");
}

// Makes the entry for a new file without asking the storage, so a name already in use is not
// noticed here. `parent` is read again after the local file has been awaited, so the caller must
// keep it and this provider alive until the task ends.
Task<Result<EntryPtr>> CloudProvider::create_file(const Entry& parent, std::string name,
                                                  std::uint64_t fh, std::uint32_t flags,
                                                  bool create_local) {
    // The entry is complete before anything is awaited.
    const FileTime now = filetime_now();
    // The id is the parent's id joined with the name, and one time value serves for all three
    // times, so they are equal on a new file. The name is copied because the log text below still
    // needs it.
    EntryAttr attr = EntryAttr::make(join_windows_path(parent.get_id(), name), name,
                                     FileType::RegularFile, now, now, now);
    // Called on the parent's storage, which is the new file's storage too.
    auto entry = std::make_shared<Entry>(Entry::make(std::move(attr), *this));
    if (!create_local) co_return entry;

    // On failure the new entry is not handed out: the caller gets only the error.
    auto created = co_await entry->create_local_entry(fh, flags, false);
    const std::string where = parent.get_path() + "/" + name;
    if (!created) {
        TV_ERROR(kEntryTarget, "create local file from create_file of {} error {} fh={} flags={}",
                 where, created.error().diagnostic(), fh, flags);
        co_return std::unexpected(created.error());
    }
    TV_DEBUG(kEntryTarget, "create local file from create_file of {} success fh={} flags={}",
             where, fh, flags);
    co_return entry;
}

// The one check made by default is for corrupted entries; no handle is kept. A storage that
// supplies its own opening has to repeat the check if it wants the same refusal.
Task<VoidResult> CloudProvider::open_file(const Entry& entry, std::uint64_t, std::uint32_t) {
    if (entry.is_corrupted()) {
        TV_ERROR(kEntryTarget, "open {} failed, file corrupted", entry.get_path());
        co_return fail(ErrorKind::InvalidData, "file corrupted");
    }
    co_return VoidResult{};
}

// Opening keeps nothing by default, so there is nothing to close, and the handle number is not
// looked at.
Task<VoidResult> CloudProvider::close_file(const Entry&, std::uint64_t) { co_return VoidResult{}; }

Task<VoidResult> CloudProvider::flush_file(const Entry&, std::uint64_t) { co_return VoidResult{}; }

Task<Result<Bytes>> CloudProvider::lazy_read(const Entry&, std::uint64_t, std::uint64_t) {
    co_return std::unexpected(unsupported_for("lazy_read"));
}

Task<Result<Bytes>> CloudProvider::read(const Entry&, std::uint64_t, std::uint64_t,
                                        std::uint64_t) {
    co_return std::unexpected(unsupported_for("read"));
}

Task<Result<std::uint64_t>> CloudProvider::write(const Entry&, std::uint64_t, std::uint64_t,
                                                 std::span<const std::uint8_t>) {
    // Logged when the call is made, before its task runs.
    TV_WARN(kEntryTarget, "write is not implemented for api {}", api_name());
    // The error text is built now, while the provider is certainly there; the task holds its own
    // copy and needs nothing from the provider later.
    return refuse_write(unsupported_for("write"));
}

// Agrees with the refusal in write(). A storage that takes writes at an offset must supply both,
// or the flag and the method contradict each other.
bool CloudProvider::supports_random_write() const { return false; }

Task<VoidResult> CloudProvider::truncate(const Entry&, std::uint64_t, std::uint64_t,
                                         std::uint32_t) {
    co_return std::unexpected(unsupported_for("truncate"));
}

// ---- uploads ----------------------------------------------------------------------------

Task<VoidResult> CloudProvider::rapid_upload(EntryPtr, bool, TransferTask&) {
    co_return std::unexpected(unsupported_for("rapid upload"));
}

// Refuses without touching the entry or the transfer task, so the caller has to mark the task as
// failed from the returned error.
Task<VoidResult> CloudProvider::upload(EntryPtr, std::uint64_t, bool, TransferTask&) {
    co_return std::unexpected(unsupported_for("upload"));
}

Task<VoidResult> CloudProvider::copy() { co_return std::unexpected(unsupported_for("copy")); }

Task<Result<FileDetailProperties>> CloudProvider::get_file_detail_properties(const Entry&) {
    co_return std::unexpected(unsupported_for("get file detail properties"));
}

// ---- offline tasks, shared links and the account -------------------------------------

Task<VoidResult> CloudProvider::add_offline_files(const Entry&, std::vector<std::string>) {
    co_return std::unexpected(unsupported_for("add_offline_files"));
}

Task<VoidResult> CloudProvider::remove_offline_files(std::vector<std::string>, bool) {
    co_return std::unexpected(unsupported_for("remove_offline_files"));
}

Task<Result<OfflineFileList>> CloudProvider::get_offline_files(std::uint32_t) {
    co_return std::unexpected(unsupported_for("get_offline_files"));
}

Task<Result<OfflineFileList>> CloudProvider::get_offline_files_by_path(const Entry&, bool) {
    co_return std::unexpected(unsupported_for("get_offline_files"));
}

Task<VoidResult> CloudProvider::add_shared_link(const Entry&, std::string, std::string) {
    co_return std::unexpected(unsupported_for("add_shared_link"));
}

// The entry stands for itself: the result is a list with that one entry, never an empty one.
Task<Result<EntryList>> CloudProvider::expand_entry(EntryPtr entry) {
    co_return EntryList{std::move(entry)};
}

Task<VoidResult> CloudProvider::logout() { co_return std::unexpected(unsupported_for("logout")); }

// Succeeds with nothing done, unlike logout(), so a regular call on a storage that needs no
// refresh does not show up as an error.
Task<VoidResult> CloudProvider::periodic_refresh(bool) { co_return VoidResult{}; }

// ---- cloud events ---------------------------------------------------------------------------

Task<VoidResult> CloudProvider::start_cloud_event_listene_in_background(
    std::shared_ptr<CloudProvider>) {
    co_return std::unexpected(unsupported_for("start_cloud_event_listene_in_background"));
}

Task<VoidResult> CloudProvider::start_cloud_event_listener() {
    co_return std::unexpected(unsupported_for("start_cloud_event_listener"));
}

Task<VoidResult> CloudProvider::stop_cloud_event_listener() {
    co_return std::unexpected(unsupported_for("stop_cloud_event_listener"));
}

Task<Result<CloudEventsResult>> CloudProvider::load_cloud_events(bool) {
    co_return std::unexpected(unsupported_for("load_cloud_events"));
}

// Fits the refusals above: a storage that cannot start a listener has none running. One that
// supplies starting must supply this answer too.
bool CloudProvider::is_cloud_event_listener_running() const { return false; }

Task<VoidResult> CloudProvider::on_api_removed() { co_return VoidResult{}; }

// Refuses even when neither time is given, so a caller with nothing to set should not call it.
Task<VoidResult> CloudProvider::set_file_times(const Entry&, std::optional<FileTime>,
                                               std::optional<FileTime>) {
    co_return std::unexpected(unsupported_for("set_file_times"));
}

Task<VoidResult> CloudProvider::set_file_mode(const Entry&, std::uint32_t) {
    co_return std::unexpected(unsupported_for("set_file_mode"));
}

// Success here means that the storage holds nothing of an unfinished upload that would need
// clearing away.
Task<VoidResult> CloudProvider::discard_upload(const Entry&) { co_return VoidResult{}; }

// Fails instead of giving an empty optional, so that a storage unable to look up a single name is
// not taken for one where the name is absent.
Task<Result<std::optional<EntryPtr>>> CloudProvider::get_child(const Entry&, std::string) {
    co_return std::unexpected(unsupported_for("get_child"));
}

}  // namespace cloudapi::vfs::provider
