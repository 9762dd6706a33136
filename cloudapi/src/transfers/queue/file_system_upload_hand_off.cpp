#include "transfers/queue/file_system_upload_hand_off.hpp"

#include <array>
#include <memory>
#include <utility>

#include "vfs/change_events.hpp"
#include "vfs/crypt/upload_destination.hpp"
#include "cache/dir_cache/dir_cache.hpp"
#include "vfs/entry/path_length.hpp"
#include "vfs/entry/attached.hpp"
#include "vfs/entry/upload_completed.hpp"
#include "vfs/fs/create.hpp"
#include "vfs/fs/file_handles.hpp"
#include "vfs/fs_listing.hpp"
#include "vfs/local_tmp_file.hpp"
#include "transfers/queue/upload_job.hpp"
#include "transfers/queue/upload_source.hpp"
#include "kit/runtime.hpp"
#include "kit/vpath.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::transfers::queue {

using vfs::ChangeEvent;
using vfs::VirtualFileSystem;
using vfs::caches_listings;
using vfs::find_by_path_default;
using vfs::get_file_system;
using vfs::is_search_result;
using vfs::send_change_event;
using vfs::fs::ProcessInfo;
using vfs::fs::create_dir;
using vfs::fs::new_process_info;
using vfs::fs::open_file;

using kit::CoreError;
using kit::ErrorKind;
using kit::RapidUploadFailure;
using kit::Result;
using kit::Task;
using kit::VPath;
using kit::VoidResult;
using kit::spawn;
using vfs::entry::Entry;
using vfs::entry::EntryAttr;
using vfs::entry::EntryPtr;
using vfs::entry::FileType;
using vfs::entry::TextCell;
using vfs::entry::UploadEnd;
using vfs::entry::notify_provider_of_entry;
using vfs::entry::on_upload_completed;

namespace {

// Destinations that stay out of listings until their upload completes.
constexpr std::string_view kHiddenUploadSuffix = "qlmrfile";

// The text of a failed rapid upload as the task shows it.
std::string rapid_upload_failure_text(const CoreError& error) {
    const auto* failure = std::get_if<RapidUploadFailure>(&error.payload());
    if (error.kind() != ErrorKind::RapidUpload || !failure) return error.display();
    using Case = RapidUploadFailure::Case;
    static constexpr std::array<const char*, 7> kPrefixes{
        "Hash type error ",   "Not supported error ", "Can't rapid upload ", "Server error ",
        "Invalid file name ", "File name exists ",    "Fatal error "};
    if (failure->kind == Case::FileNameExists || failure->kind == Case::Fatal) {
        return failure->message;
    }
    return kPrefixes[static_cast<std::size_t>(failure->kind)] + failure->message;
}

// Whether a failed rapid upload leaves the content to the transfer stage:
// the storage could not take the file by its hash, or has no rapid upload
// at all (WebDAV, for one, answers Unsupported). Taking the latter as fatal
// would fail every upload to such a storage, again after every retry.
bool content_must_be_sent(const CoreError& error) {
    if (error.kind() == ErrorKind::Unsupported) return true;
    const auto* failure = std::get_if<RapidUploadFailure>(&error.payload());
    return error.kind() == ErrorKind::RapidUpload && failure &&
           failure->kind == RapidUploadFailure::Case::CantRapidUpload;
}

}  // namespace

Task<void> run_preprocess_job(VirtualFileSystem& fs, TransferTaskPtr task) {
    if (task->get_task_status().kind != TaskStatus::WaitingforPreprocessing) co_return;
    task->set_task_status(TaskStatus(TaskStatus::Preprocessing));
    task->set_retry_status(TaskStatus(TaskStatus::WaitingforPreprocessing));
    auto [kind, record] = task->get_kind_and_record();

    if (kind == TaskKind::Copy) {
        // The same check as the upload job's: the copy's owner decides
        // whether a file already there is replaced.
        const auto existing = co_await find_by_path_default(fs, task->get_task_path());
        const bool go_on = co_await settle_copy_destination(task, existing);
        if (!go_on) co_return;
    }

    if (!task->get_task_entry()) {
        auto prepared =
            co_await prepare_upload_destination(fs, new_process_info("upload"), std::move(record));
        if (!prepared) {
            co_await handle_upload_error(task, prepared.error());
            co_return;
        }
        task->set_task_entry(std::move(*prepared));
    }

    const EntryPtr entry = task->get_task_entry();
    // A copy that was not found is attached again from the record; one
    // still missing sends the task back to its error.
    if (task->copy_lost()) {
        auto attached = co_await attach_upload_source(*entry, task->get_upload_record());
        if (!attached) {
            co_await handle_upload_error(task, attached.error());
            co_return;
        }
        task->set_copy_lost(false);
    }
    const bool plain = !entry->get_decrypted_view();
    const auto storage = entry->get_api();
    auto rapid = co_await storage->rapid_upload(entry, plain, *task);
    if (rapid) {
        auto placed = co_await complete_upload_and_update_cache(fs, entry, true);
        if (!placed) {
            co_await handle_upload_error(task, placed.error());
            co_return;
        }
        task->set_task_status(TaskStatus(TaskStatus::Finish));
        co_return;
    }
    if (task->get_task_file_size() != 0) co_await task->update_transferred_size(0);
    if (content_must_be_sent(rapid.error())) {
        task->set_task_status(TaskStatus(TaskStatus::Inqueue));
    } else {
        task->set_task_status(TaskStatus::fatal_error(rapid_upload_failure_text(rapid.error())));
    }
}

Task<Result<EntryPtr>> prepare_upload_destination(VirtualFileSystem& fs, ProcessInfo process,
                                                  UploadTask record) {
    const VPath folder(record.parent_path);
    const std::string dest = folder.join(record.name).str();
    auto existing = co_await find_by_path_default(fs, dest);
    if (existing) co_return existing;

    auto parent = co_await find_by_path_default(fs, record.parent_path);
    if (!parent) parent = co_await create_dir(fs, process, record.parent_path, true);
    if (!parent) co_return parent;
    const EntryPtr parent_entry = std::move(*parent);
    if (auto fits = vfs::entry::check_path_length(*parent_entry, record.name); !fits) {
        co_return std::unexpected(std::move(fits.error()));
    }

    auto entry = std::make_shared<Entry>(
        Entry::make(EntryAttr::make(std::nullopt, record.name, FileType::RegularFile),
                    *parent_entry->get_api()));
    auto restored = co_await attach_upload_source(*entry, record);
    if (!restored) co_return std::unexpected(restored.error());
    entry->set_parent(*parent_entry);

    // Inside an unlocked encrypted folder the upload goes to a new stored
    // file under the encrypted name; the plain entry shows it.
    EntryPtr target = entry;
    if (parent_entry->get_crypt_context()) {
        auto stored = co_await vfs::crypt::make_encrypted_destination(*parent_entry, *entry, record.size);
        if (!stored) co_return stored;
        target = std::move(*stored);
    }

    if (record.stored_name) target->set_optional_text(TextCell::StoredName, *record.stored_name);
    if (record.shadow_id) {
        target->set_optional_text(TextCell::ShadowId, *record.shadow_id);
        target->set_size(record.size);
    }
    if (record.upload_info_string) {
        target->set_optional_text(TextCell::UploadInfo, *record.upload_info_string);
    }

    if (!record.name.ends_with(kHiddenUploadSuffix) &&
        record.source.kind != UploadSource::RemotePath) {
        auto notified = notify_provider_of_entry(*parent_entry, entry);
        if (!notified) co_return std::unexpected(notified.error());
        fs.entries_by_path.insert(VPath(entry->get_path()), entry);
        co_await fs.dir_cache.add_item(folder, entry, true);
    }
    co_return target;
}

namespace {

// The path index lists a file while its content is here only. It lets go of
// an uploaded file once the completion has put the upload in place and let
// go of the local copy (`copy`, as the completion began), where the file is now
// (a move during the completion took its key along): until then a listing
// from the storage does not show it under its name, or shows the version
// the local copy replaces. What it holds there is the entry, or the
// listing's entry that took the restored file's copy over after a start.
void unindex_uploaded(VirtualFileSystem& fs, const Entry& entry, const std::shared_ptr<vfs::LocalTmpFile>& copy,
                      const VPath& path) {
    if (entry.get_local_entry()) return;
    const auto holds_the_file = [&](const Entry& held) {
        if (held.shares_state_with(entry)) return true;
        const auto local = held.get_local_entry();
        return copy && local && local->entry()->get_id() == copy->entry()->get_id();
    };
    for (const VPath& at : {path, VPath(entry.get_path())}) {
        const auto held = fs.entries_by_path.find(at);
        if (held && holds_the_file(**held)) fs.entries_by_path.remove(at);
    }
}

}  // namespace

Task<VoidResult> complete_upload_and_update_cache(VirtualFileSystem& fs, EntryPtr entry, bool uploaded) {
    const VPath path(entry->get_path());
    if (path.is_root()) co_return VoidResult{};
    const auto storage = entry->get_api();
    const VPath parent = path.parent();
    const auto copy = entry->get_local_entry();
    if (!uploaded) {
        fs.entries_by_path.remove(path);
        if (!storage->is_local() && caches_listings(*storage)) {
            co_await fs.dir_cache.remove_item(parent, std::string(path.file_name()), false,
                                              is_search_result(*entry));
        }
    }
    const UploadEnd end = uploaded ? UploadEnd::Uploaded : UploadEnd::Cancelled;
    auto completed = co_await on_upload_completed(*entry, end);
    if (uploaded) unindex_uploaded(fs, *entry, copy, path);
    // Listed where the file is now: a rename or move that ran while the
    // completion waited for the file moved it out of `parent`, where it
    // would stand as a second, stale child under its new name. A file that
    // left the tree meanwhile (replaced or deleted) is listed nowhere.
    const bool in_tree = !entry->get_shared_flag(vfs::entry::FlagCell::Unlinked) &&
                         !entry->get_shared_flag(vfs::entry::FlagCell::Deleted);
    if (uploaded && !storage->is_local() && in_tree) {
        const VPath now(entry->get_path());
        const auto view = entry->get_decrypted_view();
        // Chosen before the await: with the conditional inside the
        // co_await's arguments, g++ 12 built code that read the entry from a
        // dead slot when the coroutine resumed and crashed (seen after a
        // successful rapid upload).
        EntryPtr shown = view ? std::make_shared<Entry>(*view) : entry;
        co_await fs.dir_cache.add_item(now.parent(), std::move(shown), false);
    }
    co_return completed;
}

Task<void> FileSystemUploadHandOff::run_preprocess_job(TransferTaskPtr task) {
    co_await cloudapi::transfers::queue::run_preprocess_job(*get_file_system(), std::move(task));
}

Task<Result<EntryPtr>> FileSystemUploadHandOff::find_by_path(std::string path) {
    co_return co_await find_by_path_default(*get_file_system(), std::move(path));
}

Task<Result<EntryPtr>> FileSystemUploadHandOff::prepare_upload_destination(ProcessInfo process,
                                                                           UploadTask record) {
    co_return co_await cloudapi::transfers::queue::prepare_upload_destination(*get_file_system(), std::move(process),
                                                            std::move(record));
}

Task<Result<std::uint64_t>> FileSystemUploadHandOff::open_entry_handle(EntryPtr entry,
                                                                       ProcessInfo process) {
    co_return co_await open_file(*get_file_system(), std::move(process), std::move(entry), 0);
}

Task<VoidResult> FileSystemUploadHandOff::close_file_handle(std::uint64_t fh) {
    co_return co_await cloudapi::vfs::fs::close_file_handle(*get_file_system(), fh, 0, false);
}

Task<VoidResult> FileSystemUploadHandOff::complete_upload_and_update_cache(EntryPtr entry,
                                                                         bool completed) {
    co_return co_await cloudapi::transfers::queue::complete_upload_and_update_cache(*get_file_system(), std::move(entry),
                                                        completed);
}

void FileSystemUploadHandOff::show_restored_entry(const EntryPtr& folder, const EntryPtr& entry) {
    auto fs = get_file_system();
    fs->entries_by_path.insert(VPath(entry->get_path()), entry);
    spawn(fs->dir_cache.add_item(VPath(folder->get_path()), entry, is_search_result(*entry)));
}

void FileSystemUploadHandOff::send_created_event(std::string path, bool made_by_program) {
    send_change_event(*get_file_system(), ChangeEvent::created(std::move(path), false),
                      made_by_program);
}

void install_upload_hand_off() { set_upload_hand_off(std::make_shared<FileSystemUploadHandOff>()); }

}  // namespace cloudapi::transfers::queue
