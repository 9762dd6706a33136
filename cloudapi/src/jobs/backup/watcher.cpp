/*
 * Turns changes under a local source folder into notifications for the backup.
 * new_file_system_watcher builds a watcher and start_watcher spawns its task, which receives
 * debounced batches over a channel, has translate_batch reduce each one to notifications, and
 * awaits notify_callback before it takes the next batch. The task works on its own copies of the
 * path and source name, while the watcher object holds the task's handle, an error text and the
 * folder's identity. Stopping or destroying the watcher aborts the task.
 */
#include "jobs/backup/watcher.hpp"

#include <algorithm>
#include <mutex>

#include <sys/stat.h>

#include <fmt/format.h>

#include "vfs/provider/api.hpp"
#include "jobs/backup/local_changes.hpp"
#include "kit/logging/logging.hpp"
#include "kit/channel.hpp"
#include "kit/clock.hpp"
#include "kit/runtime.hpp"
#include "kit/text_forms.hpp"
#include "jobs/backup/log_target.hpp"

namespace cloudapi::jobs::backup {

using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::backup_runtime;
using kit::clock;
using kit::debug_quoted;
using kit::fail;
using kit::make_unbounded_channel;
using kit::spawn_blocking;
using kit::spawn_task;
using vfs::entry::EntryPtr;

namespace {

constexpr auto kDebounce = std::chrono::milliseconds(1000);
constexpr auto kStartCheck = std::chrono::milliseconds(500);

std::string shown_path(const std::filesystem::path& path) { return debug_quoted(path.string()); }

using Event = platform::DirectoryEvent;

// Returns only when the watch cannot be set up; errors after that are logged and the loop goes on.
// So start_watcher can take a task that outlives its wait as started.
Task<VoidResult> run_file_watcher(std::filesystem::path watch_path, std::string source) {
    auto [sender, receiver] = make_unbounded_channel<platform::DirectoryBatch>();
    auto watcher = platform::DirectoryWatcher::watch(watch_path, kDebounce, kDebounce,
                                                     [sender](platform::DirectoryBatch batch) { sender.send(std::move(batch)); });
    if (!watcher) co_return fail(std::move(watcher.error()));
    for (;;) {
        auto batch = co_await receiver.receive();
        if (!batch) {
            TV_ERROR(kTarget, "file watcher on {} recv error", shown_path(watch_path));
            // Without the pause, a receive that keeps failing at once would spin the loop and
            // flood the log.
            co_await clock().sleep(kStartCheck);
            continue;
        }
        if (std::holds_alternative<std::vector<std::string>>(*batch)) {
            TV_ERROR(kTarget, "file watcher on {} recv error", shown_path(watch_path));
            continue;
        }
        const auto events = std::get<std::vector<Event>>(std::move(*batch));
        auto translate = [&] {
            // Gives true for anything that exists and is not a folder, and nothing for a path that
            // is gone or cannot be read. Links are followed, so a link to a folder counts as a
            // folder.
            return translate_batch(events, watch_path, [](const std::filesystem::path& path) -> std::optional<bool> {
                std::error_code error;
                const auto status = std::filesystem::status(path, error);
                if (error || !std::filesystem::exists(status)) return std::nullopt;
                return !std::filesystem::is_directory(status);
            });
        };
        // The translation may ask the disk about a changed path, which can block, so it runs on a
        // blocking thread while the coroutine waits.
        auto notifies = co_await spawn_blocking(std::move(translate));
        if (!notifies.empty()) co_await notify_callback(source, std::move(notifies));
    }
}

}  // namespace

std::string notify_debug(const LocalFileNotify& notify) {
    // Indexed by the value of Kind, so the order must match the enum; a new kind needs a name here
    // too.
    static constexpr const char* kNames[] = {"Create", "Delete", "Rename", "Modify", "Other"};
    const char* name = kNames[static_cast<int>(notify.kind)];
    if (notify.kind == LocalFileNotify::Kind::Rename) {
        return fmt::format("{}({}, {})", name, shown_path(notify.path), shown_path(notify.to));
    }
    return fmt::format("{}({})", name, shown_path(notify.path));
}

std::string notify_debug(const std::vector<LocalFileNotify>& notifies) {
    std::vector<std::string> items;
    for (const auto& notify : notifies) items.push_back(notify_debug(notify));
    return fmt::format("[{}]", fmt::join(items, ", "));
}

// Goes through the events in order, but holds removals and old names back until the end, as a
// later event may complete them. Remove(/a) followed by a data change of the file /b gives
// Modify(/b), Delete(/a).
std::vector<LocalFileNotify> translate_batch(
    const std::vector<Event>& events, const std::filesystem::path& watch_path,
    const std::function<std::optional<bool>(const std::filesystem::path&)>& is_file) {
    using Kind = LocalFileNotify::Kind;
    std::vector<LocalFileNotify> out;
    std::vector<std::filesystem::path> removed;
    std::vector<std::filesystem::path> rename_from;
    for (const auto& event : events) {
        // Tested before the check for empty paths, so that an overflow still counts when it names
        // no path.
        if (event.kind == Event::Kind::Overflow) {
            out.push_back({Kind::Create, watch_path, {}});
            continue;
        }
        if (event.paths.empty()) continue;
        const auto& path = event.paths.front();
        switch (event.kind) {
            case Event::Kind::Create: {
                auto match = std::ranges::find(removed, path.string(), [](const auto& p) { return p.string(); });
                if (match != removed.end()) {
                    out.push_back({Kind::Rename, *match, path});
                    std::erase_if(removed, [&](const auto& p) { return p.string() == path.string(); });
                } else {
                    out.push_back({Kind::Create, path, {}});
                }
                break;
            }
            case Event::Kind::Remove: removed.push_back(path); break;
            case Event::Kind::Modify:
                switch (event.modify) {
                    case Event::Modify::Any:
                    case Event::Modify::Data:
                        // A changed folder is dropped, and so is a path already gone: value_or
                        // turns the missing answer into false.
                        if (is_file(path).value_or(false)) out.push_back({Kind::Modify, path, {}});
                        break;
                    case Event::Modify::Name:
                        switch (event.rename) {
                            case Event::Rename::Any: out.push_back({Kind::Other, path, {}}); break;
                            case Event::Rename::From: rename_from.push_back(path); break;
                            case Event::Rename::To:
                                // Takes the most recent old name still unpaired: From(/a), To(/b)
                                // becomes Rename(/a, /b). A new name with no old one waiting
                                // becomes a creation.
                                if (!rename_from.empty()) {
                                    out.push_back({Kind::Rename, rename_from.back(), path});
                                    rename_from.pop_back();
                                } else {
                                    out.push_back({Kind::Create, path, {}});
                                }
                                break;
                            case Event::Rename::Both:
                                if (event.paths.size() < 2) break;
                                if (std::ranges::equal(event.paths[0], event.paths[1])) {
                                    out.push_back({Kind::Create, path, {}});
                                } else {
                                    out.push_back({Kind::Rename, path, event.paths[1]});
                                }
                                break;
                            case Event::Rename::Other: break;
                        }
                        break;
                    case Event::Modify::Metadata:
                    case Event::Modify::Other: break;
                }
                break;
            case Event::Kind::Access:
            case Event::Kind::Other:
            case Event::Kind::Overflow: break;
        }
    }
    for (const auto& path : removed) out.push_back({Kind::Delete, path, {}});
    // An old name whose new name did not follow in this batch is reported as gone: From(/a) alone
    // gives Delete(/a).
    for (const auto& path : rename_from) out.push_back({Kind::Delete, path, {}});
    return out;
}

FileSystemWatcher::~FileSystemWatcher() { stop_watcher(*this); }

std::optional<std::pair<std::uint64_t, std::uint64_t>> folder_identity(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    return std::pair<std::uint64_t, std::uint64_t>(info.st_dev, info.st_ino);
}

std::optional<std::string> FileSystemWatcher::error() const {
    std::shared_lock lock(error_lock_);
    return error_;
}

void FileSystemWatcher::set_error(std::string text) {
    std::unique_lock lock(error_lock_);
    error_ = std::move(text);
}

void FileSystemWatcher::clear_error() {
    std::unique_lock lock(error_lock_);
    error_.reset();
}

// Does nothing when no task is held. Dropping the handle makes is_running false at once, whether
// or not the aborted task has wound up.
void stop_watcher(FileSystemWatcher& watcher) {
    if (watcher.task) watcher.task->abort();
    watcher.task.reset();
}

Task<VoidResult> start_watcher(FileSystemWatcher& watcher) {
    // A task that died after its start may be started again.
    if (watcher.is_running()) co_return fail(ErrorKind::AddrInUse, "file watcher is running");
    watcher.task.reset();
    auto task = spawn_task(backup_runtime(), run_file_watcher(watcher.watch_path, watcher.source));
    // Gives a watch that fails at once time to end, so that its error can be returned here. A task
    // that ends later shows only through is_running.
    co_await clock().sleep(kStartCheck);
    if (!task.is_finished()) {
        watcher.task = std::move(task);
        co_return VoidResult{};
    }
    // The result has two layers: the outer one says whether the task could be joined, the inner
    // one is what run_file_watcher returned. A failure of either is stored and returned as
    // AddrInUse, whatever its own kind was.
    auto outcome = co_await task.join();
    if (outcome && !*outcome) {
        TV_ERROR(kTarget, "file watcher on {} start error: {}", shown_path(watcher.watch_path), outcome->error().display());
        watcher.set_error(outcome->error().display());
        co_return fail(ErrorKind::AddrInUse, outcome->error().display());
    }
    if (!outcome) {
        TV_ERROR(kTarget, "file watcher on {} start error: {}", shown_path(watcher.watch_path), outcome.error().message);
        watcher.set_error(outcome.error().message);
        co_return fail(ErrorKind::AddrInUse, outcome.error().message);
    }
    // run_file_watcher has no successful end, so this is a fallback. There is no error text to
    // keep, but the caller still gets a failure, because no task is left running.
    watcher.clear_error();
    co_return fail(ErrorKind::AddrInUse, "file watcher start returned ok");
}

Task<Result<std::shared_ptr<FileSystemWatcher>>> new_file_system_watcher(std::string source, EntryPtr entry) {
    auto api = entry->get_api();
    if (!api || !api->bypass_dir_cache()) {
        co_return fail(ErrorKind::Unsupported, "source path is not local cloudapi: " + debug_quoted(source));
    }
    auto watcher = std::make_shared<FileSystemWatcher>(source, std::filesystem::path(entry->get_id()));
    // Taken before the watch starts; it stays empty when the path is no folder.
    watcher->identity = folder_identity(watcher->watch_path);
    auto started = co_await start_watcher(*watcher);
    if (!started) {
        TV_ERROR(kTarget, "backup: new_file_system_watcher: start filesystem watcher on {} failed: {}",
                 debug_quoted(source), started.error().display());
        co_return fail(std::move(started.error()));
    }
    co_return watcher;
}

}  // namespace cloudapi::jobs::backup
